// JSON strings as the platform writes them.
#pragma once

#include <string>
#include <string_view>

namespace tal::service::rest {

// Quotes, backslashes and control characters escaped, UTF-8 kept as it is and bytes that are not
// UTF-8 replaced by U+FFFD, so that no text can break the JSON around it.
std::string JsonString(const std::string& text);

// Whether arrays and objects nest more than `limit` levels deep anywhere in the text (brackets
// inside strings do not count), found by one pass without parsing: a body nested a million
// levels deep costs a parser a hundred megabytes.
bool NestedDeeperThan(std::string_view text, int limit);

} // namespace tal::service::rest
