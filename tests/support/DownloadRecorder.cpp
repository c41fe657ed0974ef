/*
 * Turns the callbacks of a card source into data that a test can read while the source works on
 * another thread. Attach installs the callbacks, which file what they learn by session number; the
 * getters return copies, so a result does not change under the test. FLock guards the logs, events
 * and maps on both sides. PumpUntil stands apart: it drives a manual event loop until a condition,
 * usually asked of the recorder, holds.
 */
#include "support/DownloadRecorder.h"

#include "download/ServiceFileList.h"

#include <algorithm>

namespace tal::testing {

using namespace download;

// The handler keeps a pointer to this recorder, as do the callbacks set by Attach, so the recorder
// must outlive whatever may still call them.
TLogEvent TDownloadRecorder::LogHandler() {
    return [this](const void*, const std::string& message) {
        std::lock_guard lock(FLock);
        FLogs.push_back(message);
    };
}

void TDownloadRecorder::Attach(TDarbSource1BCard& source) {
    // GivesFileList is read at each call, so a test can change it after Attach; an empty string
    // goes back when it is off.
    source.SetFileListPolicy(
        [this](std::uint32_t) { return GivesFileList ? WholeCardFileList : std::string(); });
    source.OnEvent = [this](TDarbSource& src, TDarbSourceEventType type, std::uint32_t session) {
        std::string number;
        std::string holder;
        std::string device;
        std::vector<std::uint8_t> image;
        int progress = -1;
        // Each value is asked for during the event that announces it, and before FLock is taken.
        // The mutex is not recursive, so a source that logged from one of these calls would block
        // in LogHandler if the lock were already held.
        switch (type) {
        case dsetConnecting:
            src.GetSessionDeviceName(session, device);
            break;
        case dsetIdentified:
            src.GetSessionIdentifier(session, number);
            src.GetSessionHolderName(session, holder);
            break;
        case dsetProgress:
            progress = src.GetSessionProgress(session);
            break;
        case dsetDataAvailable:
            src.WriteSessionData(session, image);
            break;
        default:
            break;
        }
        std::lock_guard lock(FLock);
        // The event and its value are stored under one lock, so a test that sees dsetIdentified
        // can read the card number at once.
        FEvents.push_back({type, session});
        if (type == dsetConnecting) {
            FDeviceNames[session] = device;
        } else if (type == dsetIdentified) {
            FCardNumbers[session] = number;
            FHolderNames[session] = holder;
        } else if (type == dsetProgress) {
            // Progress values pile up in order of arrival, while the names and the image keep just
            // the latest value for a session.
            FProgress[session].push_back(progress);
        } else if (type == dsetDataAvailable) {
            FImages[session] = image;
        }
    };
}

std::vector<TRecordedEvent> TDownloadRecorder::Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
}

std::vector<TDarbSourceEventType> TDownloadRecorder::EventTypes(std::uint32_t session) const {
    std::lock_guard lock(FLock);
    std::vector<TDarbSourceEventType> types;
    for (const TRecordedEvent& event : FEvents) {
        if (event.Session == session) {
            types.push_back(event.Type);
        }
    }
    return types;
}

std::vector<std::string> TDownloadRecorder::Logs() const {
    std::lock_guard lock(FLock);
    return FLogs;
}

std::vector<int> TDownloadRecorder::Progress(std::uint32_t session) const {
    std::lock_guard lock(FLock);
    // A lookup with find leaves the map as it is; an unknown session gives an empty list.
    const auto found = FProgress.find(session);
    return found != FProgress.end() ? found->second : std::vector<int>{};
}

std::vector<std::uint8_t> TDownloadRecorder::Image(std::uint32_t session) const {
    std::lock_guard lock(FLock);
    const auto found = FImages.find(session);
    return found != FImages.end() ? found->second : std::vector<std::uint8_t>{};
}

std::string TDownloadRecorder::CardNumber(std::uint32_t session) const {
    std::lock_guard lock(FLock);
    const auto found = FCardNumbers.find(session);
    return found != FCardNumbers.end() ? found->second : std::string();
}

std::string TDownloadRecorder::HolderName(std::uint32_t session) const {
    std::lock_guard lock(FLock);
    const auto found = FHolderNames.find(session);
    return found != FHolderNames.end() ? found->second : std::string();
}

std::string TDownloadRecorder::DeviceName(std::uint32_t session) const {
    std::lock_guard lock(FLock);
    const auto found = FDeviceNames.find(session);
    return found != FDeviceNames.end() ? found->second : std::string();
}

std::vector<std::uint32_t> TDownloadRecorder::Sessions() const {
    std::lock_guard lock(FLock);
    std::vector<std::uint32_t> sessions;
    for (const TRecordedEvent& event : FEvents) {
        // The order comes from the dsetConnecting events; a session that reported two of them
        // would be listed twice.
        if (event.Type == dsetConnecting) {
            sessions.push_back(event.Session);
        }
    }
    return sessions;
}

bool TDownloadRecorder::Has(std::uint32_t session, TDarbSourceEventType type) const {
    // EventTypes takes FLock itself, so it must not be held here.
    const auto types = EventTypes(session);
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool PumpUntil(core::TManualEventLoop& loop, const std::function<bool()>& done, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    // The condition is tested before the time limit, so one that already holds gives true even
    // with a timeout of 0.
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start > std::chrono::milliseconds(timeoutMs)) {
            return false;
        }
        // The loop's clock runs ten times faster than the wall clock: watch passes come every
        // 100 ms of real time, so tests do not wait out whole watch periods.
        loop.Advance(
            10 * static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        // The next pass counts from here: if 12 ms go by until then, the loop's clock moves on by
        // 120 ms.
        last = now;
        loop.WaitAndRunPending(10);
    }
    return true;
}

} // namespace tal::testing
