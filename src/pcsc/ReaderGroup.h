// The service's reader groups: one group with its member readers, and the list of groups.
// pcsc-lite lists groups and their members but keeps no group database, so Apply,
// IntroduceGroup and ForgetGroup raise ESCardError SCARD_E_INVALID_TARGET there.
#pragma once

#include "pcsc/SortedList.h"

#include <memory>
#include <string>
#include <vector>

namespace tal::pcsc {

class TResourceManager;
class TSmartcardReader;

class TSmartcardReaderGroup {
public:
    // Reads the members at once.
    TSmartcardReaderGroup(TResourceManager* manager, const std::string& groupName);
    virtual ~TSmartcardReaderGroup() = default;
    TSmartcardReaderGroup(const TSmartcardReaderGroup&) = delete;
    TSmartcardReaderGroup& operator=(const TSmartcardReaderGroup&) = delete;

    // ESCardError SCARDMAN_E_READER_NOT_IN_GROUP for a reader that is not a member.
    virtual TSmartcardReader& GetReader(const std::string& readerName);
    virtual int GetReaderCount() const { return FMembers.Count(); }
    virtual void GetReaderName(int index, std::string& name) const { name = FMembers.Name(index); }
    // Re-reads the members; a failed listing gives no members. Never raises.
    virtual void Update();
    // Local edits: the service learns of them only through Apply.
    virtual void AddReader(const std::string& name);
    // core::Exception (list index error) for a name that is not a member.
    virtual void RemoveReader(const std::string& name);
    virtual void ReplaceReader(const std::string& oldName, const std::string& newName);
    virtual bool HasReader(const std::string& name) const { return FMembers.IndexOf(name) >= 0; }
    virtual void Apply();
    virtual void Clear();
    virtual void AssignReaders(const TSmartcardReaderGroup& source);

    const std::string& GroupName() const { return FGroupName; }
    std::vector<std::string> Members() const { return FMembers.Names(); }

private:
    void RebuildMembersBuffer();

    TResourceManager* FManager;
    TSortedList<> FMembers;
    std::string FGroupName;
    std::vector<char> FMembersBuffer;
    std::vector<char> FGroupNameBuffer;
};

class TGroupList {
public:
    explicit TGroupList(TResourceManager* manager) : FManager(manager) {}
    virtual ~TGroupList() = default;
    TGroupList(const TGroupList&) = delete;
    TGroupList& operator=(const TGroupList&) = delete;

    // Re-reads the group names (always including the empty name) and every group made so far;
    // ESCardError when the listing fails.
    virtual void Update();
    virtual void IntroduceGroup(const std::string& name);
    virtual void ForgetGroup(const std::string& name);
    virtual int IndexOfGroup(const std::string& name) const { return FGroupNames.IndexOf(name); }

    int GetGroupCount() const { return FGroupNames.Count(); }
    void GetGroupName(int index, std::string& name) const { name = FGroupNames.Name(index); }
    // Made on first request and kept; an unknown group simply lists no members.
    TSmartcardReaderGroup& GetGroup(const std::string& name);

private:
    TSortedList<> FGroupNames;
    TSortedList<std::unique_ptr<TSmartcardReaderGroup>> FGroups;
    TResourceManager* FManager;
    std::vector<char> FGroupNamesBuffer;
};

} // namespace tal::pcsc
