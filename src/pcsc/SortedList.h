// The name list of the PC/SC layer: kept sorted, letter case ignored in comparisons and
// lookups, duplicates ignored (adding a present name returns its index). Each entry may carry a
// value: a pointer, or an owned object that goes with the entry.
#pragma once

#include "core/Exception.h"
#include "pcsc/VASBase.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tal::pcsc {

// <0, 0 or >0, comparing ASCII letters without regard to case.
int CompareText(std::string_view a, std::string_view b);
bool SameText(std::string_view a, std::string_view b);

struct TNoValue {};

template <typename TValue = TNoValue> class TSortedList : public TStrings {
public:
    struct TEntry {
        std::string Name;
        TValue Value{};
    };

    TSortedList() = default;
    TSortedList(const TSortedList&) = delete;
    TSortedList& operator=(const TSortedList&) = delete;
    ~TSortedList() override { Clear(); }

    // Index of the name, or -1.
    int IndexOf(std::string_view name) const {
        const auto found = LowerBound(name);
        return found != FEntries.end() && CompareText(found->Name, name) == 0
                   ? static_cast<int>(found - FEntries.begin())
                   : -1;
    }
    // Adds the name with a value; a present name keeps its entry (and value) and its index is
    // returned.
    int AddEntry(std::string_view name, TValue value = TValue{}) {
        const auto position = LowerBound(name);
        if (position != FEntries.end() && CompareText(position->Name, name) == 0) {
            return static_cast<int>(position - FEntries.begin());
        }
        const auto inserted =
            FEntries.insert(position, TEntry{std::string(name), std::move(value)});
        return static_cast<int>(inserted - FEntries.begin());
    }
    // Throws core::Exception("List index out of bounds (i)") for a bad index.
    void Delete(int index) {
        CheckIndex(index);
        FEntries.erase(FEntries.begin() + index);
    }
    bool Remove(std::string_view name) {
        const int index = IndexOf(name);
        if (index < 0) {
            return false;
        }
        Delete(index);
        return true;
    }
    const std::string& Name(int index) const {
        CheckIndex(index);
        return FEntries[static_cast<std::size_t>(index)].Name;
    }
    TValue& Value(int index) {
        CheckIndex(index);
        return FEntries[static_cast<std::size_t>(index)].Value;
    }
    const TValue& Value(int index) const {
        CheckIndex(index);
        return FEntries[static_cast<std::size_t>(index)].Value;
    }
    const std::vector<TEntry>& Entries() const { return FEntries; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const TEntry& entry : FEntries) {
            names.push_back(entry.Name);
        }
        return names;
    }

    // TStrings, so that a multi-string can be read into the list.
    void BeginUpdate() override {}
    void EndUpdate() override {}
    // Owned values go from the last entry to the first.
    void Clear() override {
        while (!FEntries.empty()) {
            FEntries.pop_back();
        }
    }
    void Add(const std::string& item) override { AddEntry(item); }
    int Count() const override { return static_cast<int>(FEntries.size()); }

private:
    auto LowerBound(std::string_view name) const {
        return std::lower_bound(FEntries.begin(), FEntries.end(), name,
                                [](const TEntry& entry, std::string_view key) {
                                    return CompareText(entry.Name, key) < 0;
                                });
    }
    auto LowerBound(std::string_view name) {
        return std::lower_bound(FEntries.begin(), FEntries.end(), name,
                                [](const TEntry& entry, std::string_view key) {
                                    return CompareText(entry.Name, key) < 0;
                                });
    }
    void CheckIndex(int index) const {
        if (index < 0 || index >= Count()) {
            throw core::Exception("List index out of bounds (" + std::to_string(index) + ")");
        }
    }

    std::vector<TEntry> FEntries;
};

} // namespace tal::pcsc
