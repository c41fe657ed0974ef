/*
 * Drives the device-change components by passing messages, each a code with a record pointer,
 * straight to WndProc and checking which handlers ran. A shared recorder turns handler calls into
 * strings, so a test can compare the exact events and their order. The cases cover the mapping
 * from code to event, the filter on device kinds, records that must stay unread, and handlers that
 * throw.
 */
#include "host/DeviceChange.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tal::host {
namespace {

// Every event of a component recorded as "<event>:<type>".
struct TRecorder {
    std::vector<std::string> Fired;
    std::vector<std::string> Failures;
    // The handlers keep a pointer to this recorder, so it must stay alive and in place while the
    // component can still fire. Call this before sending messages; a test may then replace single
    // handlers.
    void Attach(TDeviceChangeExt& component) {
        auto record = [this](const char* name) {
            // The name is captured by value because the inner function outlives the call that made
            // it. The record pointer is ignored, so a null one is fine here: "devices changed"
            // gives "DevNodesChanged:0".
            return [this, name](TDeviceChange&, TDeviceType type, const TDevBroadcastHdr*) {
                Fired.push_back(std::string(name) + ":" + std::to_string(type));
            };
        };
        component.Arrival = record("Arrival");
        component.QueryRemove = record("QueryRemove");
        component.QueryRemoveFailed = record("QueryRemoveFailed");
        component.RemovePending = record("RemovePending");
        component.RemoveComplete = record("RemoveComplete");
        component.TypeSpecific = record("TypeSpecific");
        component.CustomEvent = record("CustomEvent");
        component.OnDevNodesChanged = record("DevNodesChanged");
        component.OnHandlerException = [this](TDeviceChange&, const std::string& what) {
            Failures.push_back(what);
        };
    }
};

TEST(DeviceChange, EachCodeFiresItsEventForTheSevenKindsInDevices) {
    const TDevBroadcastHdr port{dtPORT};
    const TDevBroadcastHdr foreign{7};
    TDevBroadcastVolume volume;
    struct TCase {
        std::uint32_t Code;
        const TDevBroadcastHdr* Record;
        std::vector<std::string> Fired;
    };
    const TCase cases[] = {
        {DBT_DEVICEARRIVAL, &volume, {"Arrival:2"}},
        {DBT_DEVICEQUERYREMOVE, &port, {"QueryRemove:3"}},
        {DBT_DEVICEQUERYREMOVEFAILED, &port, {"QueryRemoveFailed:3"}},
        {DBT_DEVICEREMOVEPENDING, &port, {"RemovePending:3"}},
        {DBT_DEVICEREMOVECOMPLETE, &volume, {"RemoveComplete:2"}},
        {DBT_DEVICETYPESPECIFIC, &port, {"TypeSpecific:3"}},
        {DBT_CUSTOMEVENT, &port, {"CustomEvent:3"}},
        {DBT_DEVNODES_CHANGED, nullptr, {"DevNodesChanged:0"}},
        {0x8007, &port, {}},               // a code outside the table
        {DBT_DEVICEARRIVAL, &foreign, {}}, // a kind outside the seven
    };
    for (const TCase& c : cases) {
        // A fresh component and recorder for each case keep events from one row out of the next
        // row's comparison.
        TDeviceChangeExt component;
        TRecorder recorder;
        recorder.Attach(component);
        EXPECT_EQ(component.WndProc({c.Code, c.Record}), 0) << "never denies a removal";
        EXPECT_EQ(recorder.Fired, c.Fired) << std::hex << c.Code;
    }
}

TEST(DeviceChange, DevicesFiltersEverythingButDevicesChanged) {
    TDeviceChangeExt component;
    TRecorder recorder;
    recorder.Attach(component);
    EXPECT_EQ(component.Devices(), TDeviceTypes::All());
    // An empty set blocks the volume arrival, yet "devices changed" still gets through. With only
    // dtPORT allowed, the volume removal is blocked too, which leaves one entry from three
    // messages.
    component.SetDevices(TDeviceTypes());
    TDevBroadcastVolume volume;
    component.WndProc({DBT_DEVICEARRIVAL, &volume});
    component.WndProc({DBT_DEVNODES_CHANGED, nullptr});
    component.SetDevices(TDeviceTypes().With(dtPORT));
    component.WndProc({DBT_DEVICEREMOVECOMPLETE, &volume});
    EXPECT_EQ(recorder.Fired, (std::vector<std::string>{"DevNodesChanged:0"}));
}

TEST(DeviceChange, WithoutAHandlerTheRecordIsNotRead) {
    TDeviceChangeExt component;
    // Reading this record would crash: nothing may touch it when no handler is assigned.
    const auto* unreadable = reinterpret_cast<const TDevBroadcastHdr*>(std::uintptr_t{8});
    EXPECT_EQ(component.WndProc({DBT_DEVICEARRIVAL, unreadable}), 0);
    // A plain component does not know "devices changed".
    TDeviceChange plain;
    bool fired = false;
    plain.Arrival = [&](TDeviceChange&, TDeviceType, const TDevBroadcastHdr*) { fired = true; };
    // Arrival is assigned this time, so the test also shows that this code is not taken for an
    // arrival and that its record stays unread.
    plain.WndProc({DBT_DEVNODES_CHANGED, unreadable});
    EXPECT_FALSE(fired);
}

TEST(DeviceChange, AHandlerThatThrowsIsReportedAndTheNextMessageStillFires) {
    TDeviceChangeExt component;
    TRecorder recorder;
    recorder.Attach(component);
    int arrivals = 0;
    // Replaces only the recorder's Arrival handler; OnHandlerException stays attached and collects
    // the text. The first call throws and the second returns normally, hence two arrivals but one
    // failure.
    component.Arrival = [&](TDeviceChange&, TDeviceType, const TDevBroadcastHdr*) {
        if (++arrivals == 1) {
            throw std::runtime_error("scan failed");
        }
    };
    TDevBroadcastVolume volume;
    component.WndProc({DBT_DEVICEARRIVAL, &volume});
    component.WndProc({DBT_DEVICEARRIVAL, &volume});
    EXPECT_EQ(arrivals, 2);
    EXPECT_EQ(recorder.Failures, (std::vector<std::string>{"scan failed"}));
}

} // namespace
} // namespace tal::host
