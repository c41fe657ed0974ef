/*
 * Hands name comparison to the core text routine, so ordering and equality cannot disagree.
 */
#include "pcsc/SortedList.h"

#include "core/Text.h"

namespace tal::pcsc {

int CompareText(std::string_view a, std::string_view b) {
    return core::CompareTextNoCase(a, b);
}

bool SameText(std::string_view a, std::string_view b) {
    return CompareText(a, b) == 0;
}

} // namespace tal::pcsc
