/*
 * Reduces a reader's state flags to one short label by testing them in a fixed order, where the
 * first match wins: a card both present and mute reads "Mute card". Without a match the label is
 * empty.
 */
#include "dialog/ReaderStateText.h"

namespace tal::dialog {

using namespace pcsc;

std::string ReaderStateText(const TReaderState& state) {
    if (state.Contains(rsUnavailable) || state.Contains(rsReaderUnknown)) {
        return "Unavailable";
    }
    if (state.Contains(rsMute)) {
        return "Mute card";
    }
    if (state.Contains(rsCardPresent)) {
        return state.Contains(rsExclusive) || state.Contains(rsShared) ? "Card in use" : "Card";
    }
    if (state.Contains(rsEmpty)) {
        return "Empty";
    }
    return "";
}

} // namespace tal::dialog
