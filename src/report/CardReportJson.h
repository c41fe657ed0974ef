// The card report as JSON, for the page ("<root>/Card?id=N") and `taljscard-download --report`.
#pragma once

#include "report/CardReport.h"

#include <chrono>
#include <optional>
#include <string>

namespace tal::report {

// Where telling the card of its download stands.
enum class TUpdateState { usOff, usNotAsked, usWaiting, usWritten, usFailed };
const char* UpdateStateWord(TUpdateState state); // "off", "none", "waiting", "written", "failed"

struct TReportContext {
    std::optional<std::int32_t> Id; // the page's block id
    // The check's verdict: nothing when the image was not checked.
    std::optional<bool> Verified;
    std::string VerdictWords;
    TUpdateState Update = TUpdateState::usNotAsked;
    std::string UpdateProblem;
    std::chrono::sys_seconds Now;
};

// One JSON object; dates in ISO 8601 (UTC), null where the image does not tell.
std::string CardReportJson(const TCardReport& report, const TReportContext& context);

} // namespace tal::report
