/*
 * Mirrors the service's reader groups in sorted lists, each kept beside the raw multi-string it
 * was parsed from. Update compares a fresh listing with that raw copy and parses again only on a
 * difference. Local edits change the list and rebuild the raw copy together, so the next Update
 * sees them as a difference and puts the service's members back. Apply is what carries edits to
 * the service.
 */
#include "pcsc/ReaderGroup.h"

#include "pcsc/ESCardError.h"
#include "pcsc/ResourceManager.h"
#include "pcsc/scardman.h"

namespace tal::pcsc {

TSmartcardReaderGroup::TSmartcardReaderGroup(TResourceManager* manager,
                                             const std::string& groupName)
    : FManager(manager), FGroupName(groupName) {
    // The group is passed as a multi-string: each name ends in a NUL and one more NUL closes the
    // list, so "ab" becomes a, b, NUL, NUL.
    FGroupNameBuffer.assign(groupName.begin(), groupName.end());
    FGroupNameBuffer.push_back('\0');
    FGroupNameBuffer.push_back('\0');
    Update();
}

void TSmartcardReaderGroup::Update() {
    // A group the service does not know, or one without readers, lists no member.
    std::vector<char> listing(2, '\0');
    try {
        DWORD length = 0;
        // The null buffer makes this call answer only the length needed; the second call fills the
        // members.
        SCARD_CALL(ListReaders, FManager->Context(), FGroupNameBuffer.data(), nullptr, &length);
        if (length > 0) {
            std::vector<char> members(std::max<DWORD>(length, 2), '\0');
            SCARD_CALL(ListReaders, FManager->Context(), FGroupNameBuffer.data(), members.data(),
                       &length);
            listing = std::move(members);
        }
    } catch (const ESCardError&) {
        listing.assign(2, '\0');
    }
    if (FMembersBuffer.empty() || MultiStringsDiffer(FMembersBuffer.data(), listing.data()) != 0) {
        MultiStringToStrings(listing.data(), FMembers);
        FMembersBuffer = std::move(listing);
    }
}

TSmartcardReader& TSmartcardReaderGroup::GetReader(const std::string& readerName) {
    if (!HasReader(readerName)) {
        // The reader may have joined since the last listing. This re-read also drops local edits
        // that were not applied.
        Update();
        if (!HasReader(readerName)) {
            throw ESCardError(SCARDMAN_E_READER_NOT_IN_GROUP);
        }
    }
    return FManager->GetReader(readerName);
}

void TSmartcardReaderGroup::RebuildMembersBuffer() {
    const std::vector<std::string> names = FMembers.Names();
    DWORD length = 0;
    StringsToMultiString(names, nullptr, length);
    FMembersBuffer.assign(length, '\0');
    StringsToMultiString(names, FMembersBuffer.data(), length);
}

void TSmartcardReaderGroup::AddReader(const std::string& name) {
    FMembers.AddEntry(name);
    RebuildMembersBuffer();
}

void TSmartcardReaderGroup::RemoveReader(const std::string& name) {
    FMembers.Delete(FMembers.IndexOf(name));
    RebuildMembersBuffer();
}

void TSmartcardReaderGroup::ReplaceReader(const std::string& oldName, const std::string& newName) {
    if (!HasReader(oldName)) {
        return;
    }
    // Removed and added again, not renamed in place, because the list is sorted by name.
    FMembers.Remove(oldName);
    FMembers.AddEntry(newName);
    RebuildMembersBuffer();
}

void TSmartcardReaderGroup::Clear() {
    FMembers.Clear();
    RebuildMembersBuffer();
}

void TSmartcardReaderGroup::AssignReaders(const TSmartcardReaderGroup& source) {
    FMembers.Clear();
    for (const std::string& name : source.Members()) {
        FMembers.AddEntry(name);
    }
    RebuildMembersBuffer();
}

void TSmartcardReaderGroup::Apply() {
    // Copied before Update overwrites FMembers with what the service holds. With A and B wanted
    // and B and C held, B and C are removed, then A and B are added.
    const std::vector<std::string> wanted = FMembers.Names();
    FManager->GroupList().IntroduceGroup(FGroupName);
    Update();
    for (const std::string& member : FMembers.Names()) {
        SCARD_CALL(RemoveReaderFromGroup, FManager->Context(), member.c_str(), FGroupName.c_str());
    }
    for (const std::string& member : wanted) {
        SCARD_CALL(AddReaderToGroup, FManager->Context(), member.c_str(), FGroupName.c_str());
    }
    Update();
}

void TGroupList::Update() {
    DWORD length = 0;
    SCARD_CALL(ListReaderGroups, FManager->Context(), nullptr, &length);
    std::vector<char> listing(std::max<DWORD>(length, 2), '\0');
    SCARD_CALL(ListReaderGroups, FManager->Context(), listing.data(), &length);
    if (FGroupNamesBuffer.empty() ||
        MultiStringsDiffer(FGroupNamesBuffer.data(), listing.data()) != 0) {
        MultiStringToStrings(listing.data(), FGroupNames);
        FGroupNamesBuffer = std::move(listing);
    }
    FGroupNames.AddEntry(""); // the group names always hold the empty name, which sorts first
    // Groups already handed out are refreshed in place, so references to them stay good.
    for (const auto& entry : FGroups.Entries()) {
        entry.Value->Update();
    }
}

void TGroupList::IntroduceGroup(const std::string& name) {
    SCARD_CALL(IntroduceReaderGroup, FManager->Context(), name.c_str());
}

void TGroupList::ForgetGroup(const std::string& name) {
    SCARD_CALL(ForgetReaderGroup, FManager->Context(), name.c_str());
}

TSmartcardReaderGroup& TGroupList::GetGroup(const std::string& name) {
    const int index = FGroups.AddEntry(name);
    // A null value marks a name that was only now added.
    if (!FGroups.Value(index)) {
        FGroups.Value(index) = std::make_unique<TSmartcardReaderGroup>(FManager, name);
    }
    return *FGroups.Value(index);
}

} // namespace tal::pcsc
