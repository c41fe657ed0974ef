// The REST layer's settings of the resident program, the same on every platform: its name and
// version, the contract's hash when the environment gives one, the origins and host names the
// options allow, and the calls wired to the card service, the hub and the user store.
#pragma once

#include "host/Hub.h"
#include "host/ProgramOptions.h"
#include "service/TalCardService.h"
#include "service/rest/RestServer.h"
#include "service/rest/UserStore.h"

#include <string>

namespace tal::host {

// The references are kept by the settings' calls: each must outlive the REST server.
service::rest::TRestSettings ProgramRestSettings(const TProgramOptions& options,
                                                 const std::string& version, THubSlot& slot,
                                                 service::TTalCard& cardService,
                                                 service::rest::TUserStore& users);

// Writes the accounts back at quit when they changed, saying in the log and on standard error
// what was kept aside or why the write failed; false when it failed.
bool SaveUsersAtQuit(service::rest::TUserStore& users, const std::string& store,
                     TTalJsCardHub& hub);

} // namespace tal::host
