// One exclusive transaction on a connected card around a piece of work.
#pragma once

#include "card/APDUCard.h"

#include <utility>

namespace tal::card {

// Begins a transaction, runs the work and ends the transaction with the disposition, whether the
// work returned or raised. An end that fails raises its own error, which then replaces the
// work's: the card's own account of why it could not be released is the one worth reporting.
template <typename TWork>
void RunInTransaction(TAPDUCard& card, pcsc::TDisposition disposition, TWork&& work) {
    card.BeginTransaction();
    try {
        std::forward<TWork>(work)();
    } catch (...) {
        card.EndTransaction(disposition);
        throw;
    }
    card.EndTransaction(disposition);
}

} // namespace tal::card
