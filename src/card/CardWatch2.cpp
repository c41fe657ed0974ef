/*
 * Turns a pass of reader state changes into OnAtrFound events. DoSelectedStateChange lets the base
 * class handle the change first, then walks the changed readers with a callback that compares a
 * card's ATR with the entries of FAtrList, in the order they were added. A match ends the walk; a
 * walk that reaches its end is followed by a report for the first changed reader.
 */
#include "card/CardWatch2.h"

namespace tal::card {

using namespace pcsc;

void TCardWatch2::AddAtr(const TAtr& atr) {
    auto copy = std::make_unique<TAtr>();
    copy->CopyFrom(atr);
    FAtrList.push_back(std::move(copy));
}

void TCardWatch2::ClearAtrs() {
    while (!FAtrList.empty()) {
        FAtrList.pop_back();
    }
}

bool TCardWatch2::WalkChangedReaders(const TArrival& arrival) {
    for (int i = 0; i < GetChangedReaderCount(); ++i) {
        std::string name;
        GetChangedReaderName(i, name);
        const TSelectedReaderState& state = GetChangedReaderState(i);
        if (state.NewStates().Intersects({rsEmpty, rsMute})) {
            OnAtrFound(*this, nullptr, name);
            continue;
        }
        // A reader that is neither empty nor mute but has no ATR is passed over without calling
        // arrival.
        if (state.Atr().Length() > 0 && !arrival(name, state)) {
            return false;
        }
    }
    return true;
}

void TCardWatch2::ReportFirstChangedReader() {
    if (GetChangedReaderCount() > 0) {
        std::string first;
        GetChangedReaderName(0, first);
        OnAtrFound(*this, nullptr, first);
    }
}

void TCardWatch2::DoSelectedStateChange() {
    TResourceManager::DoSelectedStateChange();
    // Calling an unassigned std::function throws, so the walk needs a handler.
    if (!OnAtrFound) {
        return;
    }
    // The first expected ATR that matches is reported and ends the pass.
    const bool noneMatched =
        WalkChangedReaders([this](const std::string& name, const TSelectedReaderState& state) {
            for (const std::unique_ptr<TAtr>& expected : FAtrList) {
                if (expected->Matches(state.Atr())) {
                    OnAtrFound(*this, expected.get(), name);
                    // Changed readers after this one get no event in this pass.
                    return false;
                }
            }
            return true;
        });
    if (noneMatched) {
        ReportFirstChangedReader();
    }
}

} // namespace tal::card
