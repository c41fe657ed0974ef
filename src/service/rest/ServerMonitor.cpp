/*
 * Keeps the running figures of handled calls and renders them as the JSON of the Stat answer. The
 * server hands each outcome to Record once its response is finished; Record adds it to the
 * server-wide figures and, by kind, to a set kept per method or table name. Json reads those sets
 * back, with times and sizes as readable text beside the raw number. Both work under one lock, so
 * a report never shows a half-recorded call. A Stat call is recorded after its answer is built and
 * so is absent from its own report.
 */
#include "service/rest/ServerMonitor.h"

#include "core/LocalTime.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace tal::service::rest {

namespace {

using ordered = nlohmann::ordered_json;

// A fixed-point text with two decimals, as the platform writes times ("1.50ms").
std::string TwoDecimals(std::uint64_t value, std::uint64_t unit, const char* suffix) {
    char text[48];
    // The remainder is scaled before the division and cut, not rounded: 1509 with unit 1000 gives
    // 1 and 509 * 100 / 1000 = 50, hence "1.50ms". The %02 keeps the zero of 1050, "1.05ms".
    std::snprintf(text, sizeof text, "%llu.%02llu%s", static_cast<unsigned long long>(value / unit),
                  static_cast<unsigned long long>(value % unit * 100 / unit), suffix);
    return text;
}

ordered TimeObject(std::uint64_t micro) {
    return ordered{{"Text", TServerMonitor::TimeText(micro)}, {"MicroSec", micro}};
}

ordered SizeObject(std::uint64_t bytes) {
    return ordered{{"Text", TServerMonitor::SizeText(bytes)}, {"Bytes", bytes}};
}

ordered ThroughputObject(std::uint64_t bytesPerSec) {
    return ordered{{"Text", TServerMonitor::SizeText(bytesPerSec) + "/s"},
                   {"BytesPerSec", bytesPerSec}};
}

// A rate over the time spent inside calls, not over wall-clock time: 3 calls totalling 1500
// microseconds give 2000. Working in double keeps amount * 1e6 from overflowing 64 bits; no time
// measured yet gives 0.
std::uint64_t PerSecond(std::uint64_t amount, std::uint64_t micro) {
    return micro == 0 ? 0
                      : static_cast<std::uint64_t>(static_cast<double>(amount) * 1e6 /
                                                   static_cast<double>(micro));
}

// One monitored figure set, member by member as the platform's input/output monitor
// publishes it.
ordered FiguresObject(const std::string& name, const TServerMonitor::TFigures& f) {
    // The server's own set is rendered even before its first call, so a zero count must not reach
    // the division.
    const std::uint64_t average = f.TaskCount == 0 ? 0 : f.TotalMicro / f.TaskCount;
    return ordered{{"Name", name},
                   {"Processing", false},
                   {"TaskCount", f.TaskCount},
                   {"TotalTime", TimeObject(f.TotalMicro)},
                   {"LastTime", TimeObject(f.LastMicro)},
                   {"MinimalTime", TimeObject(f.MinimalMicro)},
                   {"AverageTime", TimeObject(average)},
                   {"MaximalTime", TimeObject(f.MaximalMicro)},
                   {"PerSec", PerSecond(f.TaskCount, f.TotalMicro)},
                   {"Errors", f.Errors},
                   {"Input", SizeObject(f.InputBytes)},
                   {"Output", SizeObject(f.OutputBytes)},
                   {"InputThroughput", ThroughputObject(PerSecond(f.InputBytes, f.TotalMicro))},
                   {"OutputThroughput", ThroughputObject(PerSecond(f.OutputBytes, f.TotalMicro))}};
}

// [{"<name>":{figures}},...] for the names that saw a call.
ordered NamedList(const std::map<std::string, TServerMonitor::TFigures>& figures) {
    ordered list = ordered::array();
    for (const auto& [name, f] : figures) {
        list.push_back(ordered{{name, FiguresObject(name, f)}});
    }
    return list;
}

} // namespace

std::string TServerMonitor::TimeText(std::uint64_t micro) {
    if (micro < 1000) {
        return std::to_string(micro) + "us";
    }
    if (micro < 1000000) {
        return TwoDecimals(micro, 1000, "ms");
    }
    if (micro < 60000000) {
        return TwoDecimals(micro, 1000000, "s");
    }
    char text[48];
    const std::uint64_t seconds = micro / 1000000;
    // From one minute up the text has two parts and drops what is smaller: 125 s reads "2m05",
    // 3700 s reads "1h01" with its 40 s left out.
    if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%llum%02llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lluh%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60));
    }
    return text;
}

std::string TServerMonitor::SizeText(std::uint64_t bytes) {
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Stops at the last unit, so anything larger stays a growing number of TB instead of indexing
    // past the array.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    std::string result = text;
    if (const std::size_t zero = result.find(".0 "); zero != std::string::npos) {
        result.erase(zero, 2); // "3.0 KB" reads "3 KB"
    }
    return result;
}

void TServerMonitor::TFigures::Add(const TCallOutcome& call) {
    // A negative duration counts as 0; cast to unsigned as it is, it would become a huge time and
    // spoil the total and the maximum.
    const auto micro = static_cast<std::uint64_t>(std::max<std::int64_t>(call.Duration.count(), 0));
    // The first call sets the minimum outright, so the field's starting value never competes. This
    // has to run before TaskCount is raised.
    MinimalMicro = TaskCount == 0 ? micro : std::min(MinimalMicro, micro);
    MaximalMicro = std::max(MaximalMicro, micro);
    ++TaskCount;
    TotalMicro += micro;
    LastMicro = micro;
    InputBytes += call.InputBytes;
    OutputBytes += call.OutputBytes;
    // Redirects count as successes; Record uses the same 200 to 399 range for FSuccess, and the
    // two must stay in step.
    if (call.Status < 200 || call.Status > 399) {
        ++Errors;
    }
}

TServerMonitor::TServerMonitor(std::vector<std::string> tableNames)
    : FTableNames(std::move(tableNames)) {}

void TServerMonitor::Record(const TCallOutcome& call) {
    const std::lock_guard lock(FLock);
    // Every call enters the server-wide figures, whatever its kind; one of kind Other is counted
    // nowhere else but in FSuccess.
    FServer.Add(call);
    if (call.Status >= 200 && call.Status <= 399) {
        ++FSuccess;
    }
    using TKind = TCallOutcome::TKind;
    switch (call.Kind) {
    case TKind::Method:
        ++FServiceMethod;
        FMethods[call.Name].Add(call);
        break;
    case TKind::Interface:
        ++FServiceInterface;
        // The router leaves the name empty for pseudo-methods and unknown names: they raise the
        // counter but get no entry in the list.
        if (!call.Name.empty()) {
            FInterfaceMethods[call.Name].Add(call);
        }
        break;
    case TKind::TableRead:
        ++FRead;
        // State requests and statement reads arrive without a table name and gather under an empty
        // key. They show in the Read counter, while Json lists tables by FTableNames.
        FTableReads[call.Name].Add(call);
        break;
    case TKind::TableCreate:
    case TKind::TableUpdate:
    case TKind::TableDelete:
        // The conditional yields the counter itself, not a copy, so the increment lands in the
        // chosen member.
        ++(call.Kind == TKind::TableCreate   ? FCreated
           : call.Kind == TKind::TableUpdate ? FUpdated
                                             : FDeleted);
        FTableWrites[call.Name].Add(call);
        break;
    case TKind::Other:
        break;
    }
}

// Called after a successful login with the number of open sessions; keeps the highest one seen.
void TServerMonitor::ClientConnected(std::size_t clients) {
    const std::lock_guard lock(FLock);
    FClientsMax = std::max(FClientsMax, clients);
}

std::string TServerMonitor::Json(const TStatOptions& options, std::size_t clientsCurrent) const {
    const std::lock_guard lock(FLock);
    // The server's figures form the top level of the answer, and the members below are appended to
    // them; ordered_json keeps this order in the text.
    ordered stats = FiguresObject("", FServer);
    stats["CurrentRequestCount"] = 0;
    stats["ClientsCurrent"] = clientsCurrent;
    // The peak is raised for this report alone, so it never reads lower than the current count
    // given by the caller.
    stats["ClientsMax"] = std::max(FClientsMax, clientsCurrent);
    stats["StartDate"] = core::FormatLocalTime(FStart, "%Y-%m-%dT%H:%M:%S");
    stats["Success"] = FSuccess;
    stats["ServiceMethod"] = FServiceMethod;
    stats["ServiceInterface"] = FServiceInterface;
    stats["Created"] = FCreated;
    stats["Read"] = FRead;
    stats["Updated"] = FUpdated;
    stats["Deleted"] = FDeleted;
    stats["CurrentThreadCount"] = 0;
    if (options.WithTables) {
        ordered tables = ordered::array();
        // Goes by the names given at construction, so a table without calls still appears, with an
        // empty list.
        for (const std::string& table : FTableNames) {
            ordered accesses = ordered::array();
            if (const auto read = FTableReads.find(table); read != FTableReads.end()) {
                accesses.push_back(ordered{{"read", FiguresObject(table, read->second)}});
            }
            if (const auto write = FTableWrites.find(table); write != FTableWrites.end()) {
                accesses.push_back(ordered{{"write", FiguresObject(table, write->second)}});
            }
            tables.push_back(ordered{{table, accesses}});
        }
        stats["tables"] = tables;
    }
    if (options.WithMethods) {
        stats["methods"] = NamedList(FMethods);
    }
    if (options.WithInterfaces) {
        stats["interfaces"] = NamedList(FInterfaceMethods);
    }
    return options.Indented ? stats.dump(2) : stats.dump();
}

} // namespace tal::service::rest
