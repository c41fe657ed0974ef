// JSON strings as the platform writes them.
#pragma once

#include <string>

namespace tal::service::rest {

// Quotes, backslashes and control characters escaped, UTF-8 kept as it is and bytes that are not
// UTF-8 replaced by U+FFFD, so that no text can break the JSON around it.
std::string JsonString(const std::string& text);

} // namespace tal::service::rest
