// Device-change notifications as seven events: a device or volume arrived, may be removed, was
// removed, and so on, each with the kind of device and a record describing it. A source of
// announcements (on Linux the mount table and the udev monitor, see DeviceWatch.h) delivers
// messages to the component on the loop thread; the component filters them by kind and calls
// the assigned handler. TDeviceChangeExt adds the "devices changed" announcement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tal::host {

// The kinds of device, numbered as the announcement records number them.
enum TDeviceType : std::uint8_t {
    dtOEM = 0,
    dtDEVNODE = 1,
    dtVOLUME = 2,
    dtPORT = 3,
    dtNET = 4,
    dtDEVICEINTERFACE = 5,
    dtHANDLE = 6
};

// A set of device kinds: bit N stands for the kind numbered N.
class TDeviceTypes {
public:
    constexpr TDeviceTypes() = default;
    static constexpr TDeviceTypes All() { return TDeviceTypes(0x7F); }
    constexpr bool Contains(TDeviceType type) const { return ((FBits >> type) & 1U) != 0; }
    constexpr TDeviceTypes With(TDeviceType type) const {
        return TDeviceTypes(static_cast<std::uint8_t>(FBits | (1U << type)));
    }
    constexpr bool operator==(const TDeviceTypes&) const = default;

private:
    constexpr explicit TDeviceTypes(std::uint8_t bits) : FBits(bits) {}
    std::uint8_t FBits = 0;
};

// The head of every announcement record: the kind of device as a raw number, which a message
// may carry outside the seven kinds.
struct TDevBroadcastHdr {
    std::uint32_t dbch_devicetype = 0;
};

// A mounted filesystem that arrived or went. Where Windows names a volume by its drive letters,
// the record names it by its mount point. A handler given dtVOLUME casts the head to it.
struct TDevBroadcastVolume : TDevBroadcastHdr {
    TDevBroadcastVolume() : TDevBroadcastHdr{dtVOLUME} {}
    std::string MountPoint;
    std::string Source;         // what is mounted: "/dev/sdb1", or the FUSE program's name
    std::string FileSystemType; // "vfat", "fuse.fusefat", ...
};

// The announcement codes of a device-change message.
enum TDeviceChangeCode : std::uint32_t {
    DBT_DEVNODES_CHANGED = 0x0007,
    DBT_DEVICEARRIVAL = 0x8000,
    DBT_DEVICEQUERYREMOVE = 0x8001,
    DBT_DEVICEQUERYREMOVEFAILED = 0x8002,
    DBT_DEVICEREMOVEPENDING = 0x8003,
    DBT_DEVICEREMOVECOMPLETE = 0x8004,
    DBT_DEVICETYPESPECIFIC = 0x8005,
    DBT_CUSTOMEVENT = 0x8006
};

// One device-change message: the announcement code and its record (null when it has none).
struct TDeviceMessage {
    std::uint32_t WParam = 0;
    const TDevBroadcastHdr* LParam = nullptr;
};

class TDeviceChange;
using TDeviceChangeEvent =
    std::function<void(TDeviceChange& sender, TDeviceType deviceType, const TDevBroadcastHdr* ptr)>;
// Where an exception that escapes a handler goes (the program logs it); the next message is
// processed normally.
using TDeviceChangeFailure = std::function<void(TDeviceChange& sender, const std::string& what)>;

class TDeviceChange {
public:
    TDeviceChange() = default;
    virtual ~TDeviceChange() = default;
    TDeviceChange(const TDeviceChange&) = delete;
    TDeviceChange& operator=(const TDeviceChange&) = delete;

    TDeviceTypes Devices() const { return FDevices; }
    void SetDevices(TDeviceTypes devices) {
        if (devices != FDevices) {
            FDevices = devices;
        }
    }

    TDeviceChangeEvent Arrival;
    TDeviceChangeEvent QueryRemove;
    TDeviceChangeEvent QueryRemoveFailed;
    TDeviceChangeEvent RemovePending;
    TDeviceChangeEvent RemoveComplete;
    TDeviceChangeEvent TypeSpecific;
    TDeviceChangeEvent CustomEvent;
    TDeviceChangeFailure OnHandlerException;

    // The entry of every message, on the loop thread: handles it inside an exception guard.
    // Answers 0 always: the component never denies a removal.
    std::intptr_t WndProc(const TDeviceMessage& message);

protected:
    virtual void HandleDeviceChange(const TDeviceMessage& message);

private:
    TDeviceTypes FDevices = TDeviceTypes::All();
};

class TDeviceChangeExt : public TDeviceChange {
public:
    // "The devices of the machine changed": fires whatever Devices holds, with dtOEM and the
    // message's record (none).
    TDeviceChangeEvent OnDevNodesChanged;

protected:
    void HandleDeviceChange(const TDeviceMessage& message) override;
};

} // namespace tal::host
