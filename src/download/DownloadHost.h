// What a card download procedure reports to the thread that runs it, and how it learns that it
// must stop.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tal::download {

class IDownloadHost {
public:
    virtual ~IDownloadHost() = default;
    virtual void Log(const std::string& message) = 0;
    // A step of the reading (a file read, hashed, signed): for whoever follows a download
    // closely, not for the log that support reads.
    virtual void Detail(const std::string& message) = 0;
    // Bytes of file content received from the card (the progress).
    virtual void BytesRead(int count) = 0;
    virtual bool Terminated() const = 0;
};

// The card types of EF Application_Identification that a download reads: driver and workshop.
inline bool DownloadableCardType(int cardType) {
    return cardType == 1 || cardType == 2;
}

// Why a card of another type is not downloaded, in the words of the failure report.
inline std::string NothingToDownload(int cardType) {
    switch (cardType) {
    case 3:
        return "carte de contrôle : rien à télécharger";
    case 4:
        return "carte entreprise : rien à télécharger";
    default:
        return "type de carte inconnu (" + std::to_string(cardType) + ") : rien à télécharger";
    }
}

// Whether a READ BINARY was refused for asking past the end of the file (6700, or 6Cxx with the
// length there is): a company or control card's EF Application_Identification is shorter than a
// driver's.
inline bool PastTheEnd(std::uint16_t statusWord) {
    return statusWord == 0x6700 || (statusWord & 0xFF00) == 0x6C00;
}

// A download that cannot be completed: the card answered an error word, a signature could not
// be computed, a file is not what its application says. The message says what, in the words of
// the log.
class EDownloadFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tal::download
