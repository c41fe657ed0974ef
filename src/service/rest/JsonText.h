// JSON strings as the platform writes them.
#pragma once

#include "core/Text.h"

#include <string>
#include <string_view>

namespace tal::service::rest {

using core::JsonString;

// Whether arrays and objects nest more than `limit` levels deep anywhere in the text (brackets
// inside strings do not count), found by one pass without parsing: a body nested a million
// levels deep costs a parser a hundred megabytes.
bool NestedDeeperThan(std::string_view text, int limit);

} // namespace tal::service::rest
