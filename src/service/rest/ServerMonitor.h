// The service's own statistics, answered by the signed call "<root>/stat" in the platform's
// layout: the server's figures as one object (calls, times, bytes in and out, clients, calls by
// kind), and on request ("withtables", "withmethods", "withinterfaces", "withall") the same
// figures per table (read and write), per method-based call and per interface method. An
// administration tool written for the platform reads them by these member names.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tal::service::rest {

// What one call was, as the statistics count it.
struct TCallOutcome {
    enum class TKind { Other, Method, Interface, TableRead, TableCreate, TableUpdate, TableDelete };
    TKind Kind = TKind::Other;
    // The method's name ("Auth", "TimeStamp", "Stat"...), the interface method's
    // ("TalCard.GetStatus") or the table's ("AuthUser"); empty for others.
    std::string Name;
    int Status = 200;
    std::uint64_t InputBytes = 0;
    std::uint64_t OutputBytes = 0;
    std::chrono::microseconds Duration{0};
};

struct TStatOptions {
    bool WithTables = false;
    bool WithMethods = false;
    bool WithInterfaces = false;
    bool Indented = false; // "/stat/json" or "?format": laid out for a reader
};

class TServerMonitor {
public:
    // tableNames: the model's tables, listed in this order even before any call.
    explicit TServerMonitor(std::vector<std::string> tableNames);

    void Record(const TCallOutcome& call);
    // A session was opened: clients is the number open now (the most ever is kept).
    void ClientConnected(std::size_t clients);
    // clientsCurrent: the open sessions now.
    std::string Json(const TStatOptions& options, std::size_t clientsCurrent) const;

    // The platform's texts for a time and a size ("12us", "1.50ms", "3 KB").
    static std::string TimeText(std::uint64_t microseconds);
    static std::string SizeText(std::uint64_t bytes);

    struct TFigures {
        std::uint64_t TaskCount = 0;
        std::uint64_t TotalMicro = 0;
        std::uint64_t LastMicro = 0;
        std::uint64_t MinimalMicro = 0;
        std::uint64_t MaximalMicro = 0;
        std::uint64_t Errors = 0;
        std::uint64_t InputBytes = 0;
        std::uint64_t OutputBytes = 0;
        void Add(const TCallOutcome& call);
    };

private:
    mutable std::mutex FLock;
    std::chrono::system_clock::time_point FStart = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point FStartTick = std::chrono::steady_clock::now();
    TFigures FServer;
    std::uint64_t FSuccess = 0;
    std::uint64_t FServiceMethod = 0;
    std::uint64_t FServiceInterface = 0;
    std::uint64_t FCreated = 0;
    std::uint64_t FRead = 0;
    std::uint64_t FUpdated = 0;
    std::uint64_t FDeleted = 0;
    std::size_t FClientsMax = 0;
    std::vector<std::string> FTableNames;
    std::map<std::string, TFigures> FTableReads;
    std::map<std::string, TFigures> FTableWrites;
    std::map<std::string, TFigures> FMethods;
    std::map<std::string, TFigures> FInterfaceMethods;
};

} // namespace tal::service::rest
