// The selection editing and card lookup operations of TResourceManager.
#include "pcsc/ESCardError.h"
#include "pcsc/ReaderGroup.h"
#include "pcsc/ResourceManager.h"
#include "pcsc/scardman.h"

#include "pcsc/PcscApi.h"

#include <algorithm>
#include <cstring>

namespace tal::pcsc {

namespace {

// Whether the service's card database names the card in a reader. pcsc-lite keeps no such
// database and refuses the lookup, which counts as no match.
bool AtrMatches(SCARDCONTEXT context, const char* cardNames, SCARD_READERSTATE& record) {
    try {
        SCARD_CALL(LocateCards, context, cardNames, &record, DWORD{1});
    } catch (const ESCardError&) {
        return false;
    }
    // The service gives its answer in the record itself, so dwEventState is overwritten by each
    // lookup and the caller should pass a copy it can spare.
    return (record.dwEventState & SCARD_STATE_ATRMATCH) != 0;
}

} // namespace

void TResourceManager::IntroduceReader(const std::string& readerName,
                                       const std::string& deviceName) {
    SCARD_CALL(IntroduceReader, Context(), readerName.c_str(), deviceName.c_str());
}

void TResourceManager::ForgetReader(const std::string& readerName) {
    SCARD_CALL(ForgetReader, Context(), readerName.c_str());
}

bool TResourceManager::IsReaderKnown(const std::string& name) {
    // Reading threads may create readers while the loop thread works, so the list of names is
    // searched under its lock.
    std::lock_guard lock(FReadersLock);
    return FReaderNames.IndexOf(name) >= 0;
}

bool TResourceManager::GroupExists(const std::string& name) {
    return FGroupList->IndexOfGroup(name) != -1;
}

// The pointers handed out stay owned by the selection's entries: they dangle once the selection is
// cleared, so use them before editing it.
void TResourceManager::GetSelectedReaders(
    std::vector<std::pair<std::string, TSelectedReaderState*>>* strings) {
    if (strings == nullptr) {
        return;
    }
    strings->clear();
    for (const auto& entry : FSelectedReaders.Entries()) {
        strings->emplace_back(entry.Name, entry.Value.get());
    }
}

void TResourceManager::SelectReaders(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        SetReaderSelected(name, true);
    }
}

// Walks the listed readers rather than the selection: with A, B and C listed and names {B}, A and
// C are deselected, while B is left as it was and not newly selected. A selected name missing from
// the list also stays. Names are compared exactly, case included.
void TResourceManager::DeselectReadersExcept(const std::vector<std::string>& names) {
    std::vector<std::string> known;
    {
        std::lock_guard lock(FReadersLock);
        known = FReaderNames.Names();
    }
    for (const std::string& name : known) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            SetReaderSelected(name, false);
        }
    }
}

// Adds to the selection; readers selected earlier stay selected.
void TResourceManager::SelectGroup(const std::string& groupName) {
    for (const std::string& member : FGroupList->GetGroup(groupName).Members()) {
        SetReaderSelected(member, true);
    }
}

// Takes out every member, even one that was selected by name or through another group.
void TResourceManager::DeselectGroup(const std::string& groupName) {
    for (const std::string& member : FGroupList->GetGroup(groupName).Members()) {
        SetReaderSelected(member, false);
    }
}

void TResourceManager::DeselectAllReaders() {
    // The changed list holds bare pointers to states the selection owns, so it is emptied before
    // those states are destroyed.
    FChangedReaders.Clear();
    FSelectedReaders.Clear();
    FStatesValid = false;
}

void TResourceManager::SelectAllReaders() {
    DeselectAllReaders();
    std::vector<std::string> known;
    {
        std::lock_guard lock(FReadersLock);
        known = FReaderNames.Names();
    }
    for (const std::string& name : known) {
        SetReaderSelected(name, true);
    }
    FStatesValid = false;
}

// Selects everything, polls once and keeps the readers whose state has none of the unusable flags:
// if A has a card and B is unavailable, only A remains. A failed poll leaves nothing selected.
void TResourceManager::SelectAvailableReaders() {
    SelectAllReaders();
    if (!RefreshStatus(false)) {
        DeselectAllReaders();
        return;
    }
    const TReaderState unusable{rsIgnore, rsReaderUnknown, rsUnavailable};
    std::vector<std::string> usable;
    for (const auto& entry : FSelectedReaders.Entries()) {
        if (!entry.Value->States().Intersects(unusable)) {
            usable.push_back(entry.Name);
        }
    }
    // Clearing destroys the states just examined, which is why the usable names were copied out
    // first. The new entries need the second refresh to get states of their own.
    DeselectAllReaders();
    SelectReaders(usable);
    RefreshStatus(true);
}

// Asks each reader for its device system name and then selects by those answers instead of the
// listed names. A reader that cannot be connected or queried adds no name and does not stop the
// others.
void TResourceManager::SelectReadersByDeviceName() {
    SelectAllReaders();
    ResetSelectedStates();
    if (!RefreshStatus(false)) {
        DeselectAllReaders();
        return;
    }
    std::vector<std::string> deviceNames;
    for (const std::string& name : FSelectedReaders.Names()) {
        TSmartcardReader& reader = GetReader(name);
        try {
            if (!reader.TryConnectDirect()) {
                reader.Connect(smShared, prDefault);
            }
            TSmartcardAttribute attribute;
            reader.GetAttribute(SCARD_ATTR_DEVICE_SYSTEM_NAME_A, attribute);
            const auto* text = reinterpret_cast<const char*>(attribute.Data.data());
            // The attribute is raw bytes that may lack a closing null, so the search for one is
            // bounded by the data's size.
            deviceNames.emplace_back(text, strnlen(text, attribute.Data.size()));
            reader.Disconnect(diLeave);
        } catch (const std::exception&) {
            try {
                // The exception may have come after the connect, so the connection is given up
                // here too.
                reader.Disconnect(diLeave);
            } catch (const std::exception&) {
                // the reader is skipped either way
            }
        }
    }
    DeselectAllReaders();
    SelectReaders(deviceNames);
    RefreshStatus(true);
}

// Keeps names only, not states. A second call before EndSelection changes nothing, so the first
// snapshot is the one restored.
void TResourceManager::SaveSelection() {
    if (FSelectionSaved) {
        return;
    }
    FSelectionSaved = true;
    FSavedSelection = std::make_unique<TSortedList<>>();
    for (const auto& entry : FSelectedReaders.Entries()) {
        FSavedSelection->AddEntry(entry.Name);
    }
}

// With keep, just drops the snapshot. Otherwise, saved {A, B} and current {B, C} first loses C,
// then regains A; B is not deselected on the way.
void TResourceManager::EndSelection(bool keep) {
    if (!FSelectionSaved) {
        return;
    }
    FSelectionSaved = false;
    if (!keep) {
        for (const std::string& name : FSelectedReaders.Names()) {
            if (FSavedSelection->IndexOf(name) < 0) {
                SetReaderSelected(name, false);
            }
        }
        for (const std::string& name : FSavedSelection->Names()) {
            SetReaderSelected(name, true);
        }
    }
    FSavedSelection.reset();
}

// cardNames must be a multi-string, closed by two nulls. The lookup writes to a local copy of the
// reader's record.
bool TResourceManager::LocateCard(const std::string& readerName, const char* cardNames) {
    TSmartcardReader& reader = GetReader(readerName);
    SCARD_READERSTATE record = reader.ReaderStateRecord();
    return AtrMatches(Context(), cardNames, record);
}

bool TResourceManager::CardInSelectedReaders(const std::vector<std::string>& cardNames) {
    DWORD length = 0;
    // The first call, without a buffer, yields the size to allocate; the second fills it. The
    // names "a" and "bc" take 6 bytes as a multi-string.
    StringsToMultiString(cardNames, nullptr, length);
    std::vector<char> names(length, '\0');
    StringsToMultiString(cardNames, names.data(), length);
    for (const std::string& reader : FSelectedReaders.Names()) {
        if (LocateCard(reader, names.data())) {
            return true;
        }
    }
    return false;
}

void TResourceManager::FindCardName(const std::string& readerName,
                                    const std::vector<std::string>& cardNames,
                                    std::string& cardName) {
    TSmartcardReader& reader = GetReader(readerName);
    cardName.clear();
    SCARD_READERSTATE record = reader.ReaderStateRecord();
    // A match flag does not tell which name matched, so each is asked for alone, as a multi-string
    // of one: "ab" becomes 4 bytes. The earliest match in the list wins.
    for (const std::string& name : cardNames) {
        std::vector<char> single(name.begin(), name.end());
        single.push_back('\0');
        single.push_back('\0');
        if (AtrMatches(Context(), single.data(), record)) {
            cardName = name;
            return;
        }
    }
}

} // namespace tal::pcsc
