// The ITalCard calls on the wire: the arguments read from the JSON body or the query, the
// answers written as the platform's {"result":[…]} objects, and the contract's pseudo-methods.
#pragma once

#include "service/InterfaceTalCard.h"
#include "service/rest/RestTypes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tal::service::rest {

// The id a GetData call names, from its body or query; nothing when it cannot be read.
std::optional<std::int32_t> GetDataId(const TRestRequest& request, const std::string& query);

// method: the lower-cased name after "TalCard." or "TalCard/"; query: the target's query text.
TRestResponse CallTalCard(ITalCard& service, const std::string& method, const TRestRequest& request,
                          const std::string& query, const std::string& contractHash);

} // namespace tal::service::rest
