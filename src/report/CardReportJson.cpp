/*
 * Writes a card report and its context as one JSON object, built by appending to a string in a
 * fixed order of keys. Texts go through core::JsonString, while numbers, booleans and null are
 * written bare. Some keys appear only when there is something to say (id,
 * calibrationsSinceDownload, the update's problem); others are present with null instead.
 */
#include "report/CardReportJson.h"

#include "core/Text.h"

namespace tal::report {

namespace {

// Gives a complete JSON value, quotes included, so callers append it straight after the colon.
std::string DateOrNull(const std::optional<std::chrono::sys_seconds>& time) {
    return time ? core::JsonString(IsoDateTime(*time)) : "null";
}

} // namespace

const char* UpdateStateWord(TUpdateState state) {
    switch (state) {
    case TUpdateState::usOff:
        return "off";
    case TUpdateState::usWaiting:
        return "waiting";
    case TUpdateState::usWritten:
        return "written";
    case TUpdateState::usFailed:
        return "failed";
    case TUpdateState::usNotAsked:
        break;
    }
    // Reached for usNotAsked, and for a value outside the enum.
    return "none";
}

std::string CardReportJson(const TCardReport& report, const TReportContext& context) {
    std::string json = "{";
    if (context.Id) {
        // The one key that brings its comma behind it: it comes first and may be missing, while
        // the keys after holder carry theirs in front.
        json += "\"id\":" + std::to_string(*context.Id) + ",";
    }
    json += "\"holder\":" + core::JsonString(report.Holder);
    json += ",\"cardNumber\":" + core::JsonString(report.CardNumber);
    json += ",\"type\":" + core::JsonString(CardTypeWord(report.CardType));
    json += ",\"generation\":" + std::to_string(report.Generation);
    json += ",\"version\":" + std::to_string(report.Version);
    json += ",\"issuingState\":" + core::JsonString(NationCode(report.IssuingState));
    json += ",\"expiryDate\":" + DateOrNull(report.ExpiryDate);
    json += ",\"lastDownload\":" + DateOrNull(report.LastDownload);
    json += ",\"daysSinceLastDownload\":";
    // Whole days, rounded down: 47 hours give 1. A last download later than Now gives null rather
    // than a negative count.
    if (report.LastDownload && *report.LastDownload <= context.Now) {
        json += std::to_string(
            std::chrono::floor<std::chrono::days>(context.Now - *report.LastDownload).count());
    } else {
        json += "null";
    }
    if (report.CalibrationsSinceDownload) {
        json += ",\"calibrationsSinceDownload\":" + std::to_string(*report.CalibrationsSinceDownload);
    }
    json += ",\"update\":{\"state\":" + core::JsonString(UpdateStateWord(context.Update));
    if (context.Update == TUpdateState::usFailed) {
        json += ",\"problem\":" + core::JsonString(context.UpdateProblem);
    }
    json += "}";
    json += ",\"verified\":";
    // Three outcomes: null means no verdict, which a reader must not take for false.
    json += context.Verified ? (*context.Verified ? "true" : "false") : "null";
    json += ",\"verdict\":" + core::JsonString(context.VerdictWords);
    json += ",\"sha256\":" + core::JsonString(report.ImageSha256);
    return json + "}";
}

} // namespace tal::report
