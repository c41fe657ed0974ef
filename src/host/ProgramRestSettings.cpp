/*
 * Connects the REST layer to the rest of the program through one settings object. Fixed values are
 * copied in, while the calls look up the card service, the hub's slot or the user store each time
 * they run, so they answer with the state of that moment. SaveUsersAtQuit does the last write of
 * the same accounts once the HTTP server has stopped.
 */
#include "host/ProgramRestSettings.h"

#include "host/PcscDiagnosis.h"
#include "service/rest/JsonText.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace tal::host {

service::rest::TRestSettings ProgramRestSettings(const TProgramOptions& options,
                                                 const std::string& version, THubSlot& slot,
                                                 service::TTalCard& cardService,
                                                 service::rest::TUserStore& users) {
    service::rest::TRestSettings settings;
    settings.ServerName = "taljscard";
    settings.Version = version;
    // A variable set to an empty text counts as not set.
    if (const char* contractHash = std::getenv("TALJSCARD_CONTRACT_HASH");
        contractHash != nullptr && *contractHash != '\0') {
        settings.ContractHash = contractHash;
    }
    settings.AllowedOrigins = options.AllowedOrigins;
    // Names given as addresses are names this service is reached by, as are the ones allowed.
    settings.AllowedHosts = options.AllowedHosts;
    settings.AllowedHosts.insert(settings.AllowedHosts.end(), options.Addresses.begin(),
                                 options.Addresses.end());
    // The slot is captured rather than a hub, because RunProgram makes the hub only after these
    // settings.
    settings.Diagnosis = [&slot, &cardService] {
        return DiagnosisJson(DiagnoseService(), slot.LastAlert(), cardService.LastDownload());
    };
    // No verdict for the id gives no text at all. Otherwise id 7 gives an object with "id":7, the
    // verdict as a bare true or false, and the words through JsonString, since they are free text.
    settings.Verification = [&cardService](std::int32_t id) -> std::optional<std::string> {
        const auto verdict = cardService.Verification(id);
        if (!verdict) {
            return std::nullopt;
        }
        return "{\"id\":" + std::to_string(id) +
               ",\"verified\":" + (verdict->Verified ? "true" : "false") +
               ",\"words\":" + service::rest::JsonString(verdict->Words) + "}";
    };
    settings.CardReport = [&cardService](std::int32_t id) {
        // Rounded down to whole seconds: 12:00:00.9 is passed as 12:00:00.
        return cardService.CardReport(
            id, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    };
    // An account added, changed or removed over REST (by an administrator) is written at once.
    settings.SaveUsers = [&users, store = options.Store] { users.SaveIfModified(store); };
    settings.GetDataReadsFile = [&cardService](std::int32_t id) {
        return cardService.DataReadsFile(id);
    };
    return settings;
}

// A failed write becomes false instead of an exception, so the quit sequence goes on and
// RunProgram ends with status 1.
bool SaveUsersAtQuit(service::rest::TUserStore& users, const std::string& store,
                     TTalJsCardHub& hub) {
    try {
        users.SaveIfModified(store, [&hub](const std::string& notice) {
            hub.Log(notice);
            std::cerr << "taljscard: " << notice << std::endl;
        });
        return true;
    } catch (const std::exception& e) {
        hub.Log(e.what());
        std::cerr << "taljscard: " << e.what() << std::endl;
        return false;
    }
}

} // namespace tal::host
