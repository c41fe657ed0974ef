/*
 * Marks a card as downloaded once it has proved to be the card whose image was taken.
 * UpdateCardDownload reads the EF ICC of the card in the reader and compares it with the image's
 * before anything is written, then has UpdateApplication write one value in one or two
 * applications. The first refusal ends the work. Its text goes back in Problem with the card's
 * status word, and an empty text means success at every level.
 */
#include "download/CardDownloadUpdate.h"

#include "core/Text.h"

namespace tal::download {

namespace {

constexpr std::uint16_t EfIcc = 0x0002;
constexpr int EfIccLength = 25;

// The caller has already turned away types other than 1 and 2, so what is not a workshop card here
// is a driver card.
std::uint16_t CardDownloadFile(int cardType) {
    return cardType == 2 ? 0x0509 : 0x050E;
}

// One application: selected, its Card_Download selected and written. Empty when it was, else
// what the card refused.
std::string UpdateApplication(TTachoCommands& commands, std::span<const std::uint8_t> aid,
                              const std::string& application, std::uint16_t fileId,
                              const std::vector<std::uint8_t>& value) {
    const auto refused = [&](const std::string& what, std::uint16_t statusWord) {
        return what + " (" + core::HexWord(statusWord) + ")";
    };
    const std::string file = "l'EF " + core::HexWord(fileId) + " du DF " + application;
    const TCommandResult selected = commands.SelectApplication(aid);
    if (!selected.Ok()) {
        return refused("impossible de sélectionner le DF " + application, selected.StatusWord);
    }
    // The application must be selected before the file: both applications use the same file
    // identifier, and only the current DF tells the two apart.
    const TCommandResult fileSelected = commands.SelectFile(fileId);
    if (!fileSelected.Ok()) {
        return refused("impossible de sélectionner " + file, fileSelected.StatusWord);
    }
    const TCommandResult written = commands.UpdateBinary(0, value);
    if (!written.Ok()) {
        return refused("écriture refusée dans " + file, written.StatusWord);
    }
    return {};
}

} // namespace

std::vector<std::uint8_t> CardDownloadValue(int cardType,
                                            std::chrono::system_clock::time_point downloaded) {
    if (cardType == 2) {
        return {0x00, 0x00};
    }
    // Fractions of a second are dropped and the count is cut to 32 bits, then sent high byte
    // first: 1700000000 s is 6553F100 in hexadecimal and gives the bytes 65 53 F1 00.
    const auto seconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(downloaded.time_since_epoch()).count());
    return {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
            static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
}

TCardDownloadUpdate UpdateCardDownload(TTachoCommands& commands,
                                       const std::vector<std::uint8_t>& imageIcc, int cardType,
                                       bool secondApplication,
                                       std::chrono::system_clock::time_point downloaded) {
    TCardDownloadUpdate update;
    if (cardType != 1 && cardType != 2) {
        update.Problem = "type de carte sans date de téléchargement";
        return update;
    }
    // This read must come before any SelectApplication, since EF ICC is looked for in the master
    // file.
    const TCommandResult iccSelected = commands.SelectFile(EfIcc);
    // A refused selection takes the place of the read's result, so the one test below reports
    // either failure with its own status word.
    const TCommandResult icc =
        iccSelected.Ok() ? commands.ReadBinary(0, EfIccLength) : iccSelected;
    if (!icc.Ok()) {
        update.Problem = "impossible de lire l'EF ICC (" + core::HexWord(icc.StatusWord) + ")";
        return update;
    }
    // An image without an EF ICC proves nothing about the card, so it is refused like a mismatch.
    if (imageIcc.empty() || icc.Data != imageIcc) {
        // Another card put in the reader since: its serial number is not the image's.
        update.Problem = "la carte du lecteur n'est plus celle qui a été téléchargée";
        return update;
    }
    const std::uint16_t fileId = CardDownloadFile(cardType);
    const std::vector<std::uint8_t> value = CardDownloadValue(cardType, downloaded);
    update.Problem = UpdateApplication(commands, TachographAid, "Tachograph", fileId, value);
    if (!update.Problem.empty()) {
        return update;
    }
    if (secondApplication) {
        update.Problem =
            UpdateApplication(commands, TachographG2Aid, "Tachograph_G2", fileId, value);
        if (!update.Problem.empty()) {
            // The first application is already written and is not put back, which the prefix tells
            // the user; Written stays false because the update is incomplete.
            update.Problem = "première application seulement : " + update.Problem;
            return update;
        }
    }
    update.Written = true;
    return update;
}

} // namespace tal::download
