// Records what a card source reports — events, progress values, log lines, identity and the
// download image — behaving as the card service does: the service's file list is handed over
// inside dsetIdentified and the image is fetched inside dsetDataAvailable.
#pragma once

#include "core/ManualEventLoop.h"
#include "download/DarbSource1BCard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tal::testing {

struct TRecordedEvent {
    download::TDarbSourceEventType Type;
    std::uint32_t Session;
};

class TDownloadRecorder {
public:
    download::TLogEvent LogHandler();
    void Attach(download::TDarbSource1BCard& source);

    std::vector<TRecordedEvent> Events() const;
    std::vector<download::TDarbSourceEventType> EventTypes(std::uint32_t session) const;
    std::vector<std::string> Logs() const;
    std::vector<int> Progress(std::uint32_t session) const;
    std::vector<std::uint8_t> Image(std::uint32_t session) const;
    std::string CardNumber(std::uint32_t session) const;
    std::string HolderName(std::uint32_t session) const;
    std::string DeviceName(std::uint32_t session) const;
    // The sessions in the order they were opened.
    std::vector<std::uint32_t> Sessions() const;
    bool Has(std::uint32_t session, download::TDarbSourceEventType type) const;

    // Whether the card service's file list is read after identification, as the service asks
    // while a page is connected.
    std::atomic<bool> GivesFileList{true};

private:
    mutable std::mutex FLock;
    std::vector<TRecordedEvent> FEvents;
    std::vector<std::string> FLogs;
    std::map<std::uint32_t, std::vector<int>> FProgress;
    std::map<std::uint32_t, std::vector<std::uint8_t>> FImages;
    std::map<std::uint32_t, std::string> FCardNumbers;
    std::map<std::uint32_t, std::string> FHolderNames;
    std::map<std::uint32_t, std::string> FDeviceNames;
};

// Runs the loop, its clock ten times faster than real time, until done() or timeoutMs of real
// time.
bool PumpUntil(core::TManualEventLoop& loop, const std::function<bool()>& done, int timeoutMs);

} // namespace tal::testing
