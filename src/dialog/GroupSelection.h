// Which readers the reader dialog lists, from the reader groups the user checks, and how each
// group's check box shows it: a reader is listed while a checked group holds it; unchecking a
// group takes its readers off the list unless a checked group holds them too; a group whose
// readers are listed in part shows the third, "some" state and, left so, changes nothing.
// Without a window system: the Win32 dialog keeps one, the tests drive it.
#pragma once

#include <string>
#include <vector>

namespace tal::dialog {

enum class TGroupCheck { gcUnchecked, gcChecked, gcSome };

struct TReaderGroup {
    std::string Name;
    std::vector<std::string> Readers;
};

class TGroupSelection {
public:
    // Every reader of the groups offered is listed at first, every group checked.
    explicit TGroupSelection(std::vector<TReaderGroup> groups);

    // The user's checks, one per group in order: unchecked groups' readers go off the list,
    // then checked groups' readers on; a group in the "some" state changes nothing.
    void Apply(const std::vector<TGroupCheck>& checks);
    void CheckAll(bool checked);

    // Each group's box: checked when all its readers are listed, unchecked when none is (or it
    // has none), "some" between.
    std::vector<TGroupCheck> Checks() const;
    bool Lists(const std::string& reader) const;

private:
    std::vector<TReaderGroup> FGroups;
    std::vector<std::string> FListed;
};

} // namespace tal::dialog
