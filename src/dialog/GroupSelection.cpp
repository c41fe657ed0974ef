/*
 * Keeps the listed readers as one flat list without duplicates and derives the groups' check
 * states from it instead of storing them. Apply edits that list, at first from the constructor
 * with every group checked, and Checks counts how many of each group's readers are on it.
 */
#include "dialog/GroupSelection.h"

#include <algorithm>

namespace tal::dialog {

TGroupSelection::TGroupSelection(std::vector<TReaderGroup> groups) : FGroups(std::move(groups)) {
    CheckAll(true);
}

bool TGroupSelection::Lists(const std::string& reader) const {
    return std::find(FListed.begin(), FListed.end(), reader) != FListed.end();
}

void TGroupSelection::Apply(const std::vector<TGroupCheck>& checks) {
    const std::size_t count = std::min(checks.size(), FGroups.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (checks[i] == TGroupCheck::gcUnchecked) {
            for (const std::string& reader : FGroups[i].Readers) {
                std::erase(FListed, reader);
            }
        }
    }
    // A second pass, so a checked group wins over an unchecked one: with {r1, r2} unchecked and
    // {r2} checked, r2 is erased above and put back here.
    for (std::size_t i = 0; i < count; ++i) {
        if (checks[i] == TGroupCheck::gcChecked) {
            for (const std::string& reader : FGroups[i].Readers) {
                if (!Lists(reader)) {
                    FListed.push_back(reader);
                }
            }
        }
    }
}

void TGroupSelection::CheckAll(bool checked) {
    Apply(std::vector<TGroupCheck>(FGroups.size(),
                                   checked ? TGroupCheck::gcChecked : TGroupCheck::gcUnchecked));
}

std::vector<TGroupCheck> TGroupSelection::Checks() const {
    std::vector<TGroupCheck> checks;
    for (const TReaderGroup& group : FGroups) {
        const auto listed = std::count_if(group.Readers.begin(), group.Readers.end(),
                                          [this](const std::string& r) { return Lists(r); });
        // Zero is tested first, so a group without readers shows unchecked although 0 equals its
        // size.
        checks.push_back(listed == 0 ? TGroupCheck::gcUnchecked
                         : static_cast<std::size_t>(listed) == group.Readers.size()
                             ? TGroupCheck::gcChecked
                             : TGroupCheck::gcSome);
    }
    return checks;
}

} // namespace tal::dialog
