/*
 * Sends a command APDU through the connected card component and copies its answer into a response
 * that stands on its own.
 */
#include "card/CardChannel.h"

#include "card/APDUCard.h"
#include "core/Exception.h"

namespace tal::card {

TCardResponse TAPDUCardChannel::Transmit(std::span<const std::uint8_t> command) {
    if (command.size() < 4) {
        throw core::Exception("Commande APDU trop courte");
    }
    // The four header bytes go separately; whatever follows them, length bytes included, is passed
    // on in one piece, and is empty for a four-byte command.
    FCard.CommandBuffer().SetCommand(command[0], command[1], command[2], command[3],
                                     command.subspan(4));
    if (FCard.TransmitChecked() != 0) {
        throw core::Exception("Erreur envoi commande");
    }
    const pcsc::TAnswerAPDUBuffer& answer = FCard.AnswerBuffer();
    TCardResponse response;
    response.StatusWord = answer.StatusWord();
    // The last two bytes of the answer are the status word, so a 10-byte answer gives 8 bytes of
    // data.
    response.Data.assign(answer.Data(), answer.Data() + (answer.Size() - 2));
    return response;
}

} // namespace tal::card
