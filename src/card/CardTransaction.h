// One exclusive transaction on a connected card around a piece of work.
#pragma once

#include "card/APDUCard.h"
#include "pcsc/ESCardError.h"

#include <utility>

namespace tal::card {

// Begins a transaction, runs the work and ends the transaction with the disposition, whether the
// work returned or raised. An end that fails raises its own error, which then replaces the
// work's: the card's own account of why it could not be released is the one worth reporting.
template <typename TWork>
void RunInTransaction(TAPDUCard& card, pcsc::TDisposition disposition, TWork&& work) {
    // A card reset since the connection (the service powers a card up as it is inserted, and a
    // connection made at that moment can see it reset once more) makes the begin answer
    // SCARD_W_RESET_CARD: the connection is renewed, leaving the card as it is, and the
    // transaction begun again.
    for (int attempt = 1;; ++attempt) {
        try {
            card.BeginTransaction();
            break;
        } catch (const pcsc::ESCardError& error) {
            if (error.Failure() != pcsc::TSCardFailure::CardReset || attempt == 3) {
                throw;
            }
            card.Reconnect(card.ActiveShareMode(), card.ActiveProtocol(), pcsc::diLeave);
        }
    }
    try {
        std::forward<TWork>(work)();
    } catch (...) {
        card.EndTransaction(disposition);
        throw;
    }
    card.EndTransaction(disposition);
}

} // namespace tal::card
