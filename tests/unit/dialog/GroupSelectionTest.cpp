/*
 * Takes one selection object through a table of user steps and, after each, compares both the
 * readers it lists and the state it shows for every group box. The object is not rebuilt between
 * rows, so each row starts from what the row before left and the order of the table matters.
 */
#include "dialog/GroupSelection.h"

#include <gtest/gtest.h>

namespace tal::dialog {
namespace {

constexpr TGroupCheck U = TGroupCheck::gcUnchecked;
constexpr TGroupCheck C = TGroupCheck::gcChecked;
constexpr TGroupCheck S = TGroupCheck::gcSome;

// Groups that share a reader, one without readers, one alone; what the user does to the boxes,
// one step after another, and what the dialog must then list and show.
TEST(GroupSelection, OverlappingGroupsShowWhatIsListed) {
    TGroupSelection selection({{"Office", {"Reader A", "Reader B"}},
                               {"Depot", {"Reader B", "Reader C"}},
                               {"Empty", {}},
                               {"Alone", {"Reader D"}}});
    struct TStep {
        const char* Name;
        std::vector<TGroupCheck> Boxes; // empty: Select All / Deselect All below
        int All;                        // 1 Select All, 0 Deselect All, -1 neither
        std::vector<std::string> Listed;
        std::vector<TGroupCheck> Shown;
    };
    // In the second row only Office differs from what was shown: Reader A goes, but Reader B stays
    // because Depot is still checked, so Office holds one listed reader of two and shows S. In the
    // third row unchecking Depot removes B and C, which leaves Office with none: it shows U
    // although its box was passed as S.
    const TStep steps[] = {
        {"at first", {}, -1, {"Reader A", "Reader B", "Reader C", "Reader D"}, {C, C, U, C}},
        {"Office unchecked: its shared reader stays with Depot",
         {U, C, U, C},
         -1,
         {"Reader B", "Reader C", "Reader D"},
         {S, C, U, C}},
        {"Depot unchecked, Office left in part: the shared reader goes, Office is empty",
         {S, U, U, C},
         -1,
         {"Reader D"},
         {U, U, U, C}},
        {"Office checked again",
         {C, U, U, C},
         -1,
         {"Reader A", "Reader B", "Reader D"},
         {C, S, U, C}},
        {"a box left in part changes nothing",
         {C, S, U, C},
         -1,
         {"Reader A", "Reader B", "Reader D"},
         {C, S, U, C}},
        {"Deselect All", {}, 0, {}, {U, U, U, U}},
        {"Select All", {}, 1, {"Reader A", "Reader B", "Reader C", "Reader D"}, {C, C, U, C}},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Name);
        if (step.All >= 0) {
            selection.CheckAll(step.All == 1);
        } else if (!step.Boxes.empty()) {
            selection.Apply(step.Boxes);
        }
        std::vector<std::string> listed;
        // Asking in this fixed order makes the comparison independent of the order in which the
        // selection keeps its readers.
        for (const char* reader : {"Reader A", "Reader B", "Reader C", "Reader D"}) {
            if (selection.Lists(reader)) {
                listed.push_back(reader);
            }
        }
        EXPECT_EQ(listed, step.Listed);
        EXPECT_EQ(selection.Checks(), step.Shown);
    }
}

} // namespace
} // namespace tal::dialog
