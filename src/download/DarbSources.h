// The data-source model: a provider of tachograph data that opens one reading session per
// carrier, reports each session's life through one event, and answers questions about a session
// by its identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tal::download {

// The ordinals are fixed: they travel as numbers to the web page.
enum TDarbSourceEventType : std::uint8_t {
    dsetConnecting = 0,
    dsetConnected = 1,
    dsetIdentified = 2,
    dsetPeriodAvailable = 3,
    dsetDataAvailable = 4,
    dsetDisconnecting = 5,
    dsetDisconnected = 6,
    dsetError = 7,
    dsetProgress = 8,
    dsetCardBusy = 9,
    // The card was told it was downloaded, or that failed: GetSessionCardUpdate says which.
    dsetCardUpdated = 10
};

// What a card was told of its download once its image was safe.
struct TCardDownloadUpdate {
    bool Written = false; // every application of the card updated
    std::string Problem;  // why not, in words
};

class TDarbSource;
using TDarbSourceEventHandler =
    std::function<void(TDarbSource& src, TDarbSourceEventType evType, std::uint32_t sessionID)>;

// Every per-session operation answers an empty string, 0 or nothing written for an identifier
// of no live session, and raises nothing.
class TDarbSource {
public:
    virtual ~TDarbSource() = default;
    TDarbSource(const TDarbSource&) = delete;
    TDarbSource& operator=(const TDarbSource&) = delete;

    TDarbSourceEventHandler OnEvent;

    virtual std::uint16_t GetSourceFlags() = 0;
    // Appends the session's download image to stream; returns the number of bytes written.
    virtual int WriteSessionData(std::uint32_t sessionID, std::vector<std::uint8_t>& stream) = 0;
    virtual void GetSessionIdentifier(std::uint32_t sessionID, std::string& text) = 0;
    virtual void ReadSessionFiles(std::uint32_t sessionID, const std::string& fileList,
                                  double periodStart, double periodEnd) = 0;
    virtual double GetPeriodStart() = 0;
    virtual double GetPeriodEnd() = 0;
    virtual void GetSessionDeviceName(std::uint32_t sessionID, std::string& text) = 0;
    virtual void GetSessionKindText(std::uint32_t sessionID, std::string& text) = 0;
    virtual void GetSessionHolderName(std::uint32_t sessionID, std::string& text) = 0;
    virtual std::int32_t GetSessionProgress(std::uint32_t sessionID) = 0;
    // Why the session's download failed (after dsetError), in words; empty when it did not or
    // the source does not say.
    virtual std::string GetSessionFailure(std::uint32_t /*sessionID*/) { return {}; }
    // What the session's download lacks though it succeeded (after dsetDataAvailable), in
    // words; empty when nothing.
    virtual std::string GetSessionWarning(std::uint32_t /*sessionID*/) { return {}; }
    // Asks the session's card to record that it was downloaded, once the session's image is
    // safe (kept where it goes); answered by dsetCardUpdated. False when the session has no
    // whole download to record or was already asked.
    virtual bool RecordCardDownload(std::uint32_t /*sessionID*/) { return false; }
    // After dsetCardUpdated: what the card was told.
    virtual TCardDownloadUpdate GetSessionCardUpdate(std::uint32_t /*sessionID*/) { return {}; }

    // Calls OnEvent when assigned, on the calling thread.
    void DoEvent(TDarbSourceEventType evType, std::uint32_t sessionID) {
        if (OnEvent) {
            OnEvent(*this, evType, sessionID);
        }
    }

protected:
    TDarbSource() = default;
};

// The base of sources of first-generation (Annex 1B) data.
class TDarbSource1b : public TDarbSource {
protected:
    TDarbSource1b() = default;
};

} // namespace tal::download
