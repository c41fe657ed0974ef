/*
 * Turns a group's rights text into four bit sets, one for each verb, and answers table checks from
 * them. Parse cuts the text at its commas, passes over the first item and fills the sets in the
 * order of TTableVerb, whose values are their indexes. Allows is then a bounds check and a single
 * bit test.
 */
#include "service/rest/TableRights.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace tal::service::rest {

namespace {

bool ParseNumber(std::string_view text, std::size_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

TTableRights TTableRights::Parse(const std::string& accessRights) {
    std::vector<std::string_view> items;
    std::string_view rest = accessRights;
    for (;;) {
        const std::size_t comma = rest.find(',');
        items.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    TTableRights rights;
    std::size_t list = 0;
    for (std::size_t i = 1; i < items.size() && list < rights.FTables.size(); ++i) {
        const std::string_view item = items[i];
        const std::size_t dash = item.find('-');
        std::size_t first = 0;
        std::size_t last = 0;
        if (dash == std::string_view::npos) {
            if (!ParseNumber(item, first)) {
                return {};
            }
            if (first == 0) {
                ++list; // the end of this verb's list
                continue;
            }
            last = first;
        } else if (!ParseNumber(item.substr(0, dash), first) ||
                   !ParseNumber(item.substr(dash + 1), last) || first == 0 || last < first) {
            // Lists already read are dropped too: one bad item within the four lists, such as
            // "5-3", leaves no rights at all.
            return {};
        }
        // The second bound keeps the bit index in range and ends the loop early: "3-999" sets bits
        // 2 to 255.
        for (std::size_t table = first; table <= last && table <= TableSlots; ++table) {
            rights.FTables[list].set(table - 1);
        }
    }
    return rights;
}

bool TTableRights::Allows(TTableVerb verb, std::size_t tableIndex) const {
    return tableIndex < TableSlots && FTables[static_cast<std::size_t>(verb)].test(tableIndex);
}

} // namespace tal::service::rest
