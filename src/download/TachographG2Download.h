// The second application of a second-generation card (DF Tachograph_G2, Annex IC Appendix 7
// DDP_035-039): recognises the card by selecting the application, learns the sizes of its files
// from its own EF Application_Identification (and Application_Identification_V2 on version 2),
// then reads the certificates C101, C108 and C109 unsigned and every other EF a download names,
// each hashed and signed, with as few commands as the standard allows: a READ BINARY with a
// short EF identifier selects the file and reads its first bytes, PERFORM HASH OF FILE follows
// it, the rest is read in chunks of 256 bytes (253 with the odd instruction past 7FFF), and
// PSO: COMPUTE DIGITAL SIGNATURE asks for the signature length of the Card_Sign key's curve.
#pragma once

#include "download/DownloadHost.h"
#include "download/ListEF.h"
#include "download/TachoCommands.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tal::download {

// One EF of the second application that a download reads, with its size.
struct TG2FileToRead {
    std::uint16_t FileId = 0;
    std::uint8_t ShortId = 0;
    std::int32_t Length = 0;
};

class TTachographG2Download {
public:
    TTachographG2Download(TTachoCommands& commands, IDownloadHost& host)
        : FCommands(commands), FHost(host) {}

    // Reads no more than the link carries in one block.
    void SetReadSizes(TReadSizes sizes) { FReadSizes = sizes; }
    // Selects DF Tachograph_G2: false when the card has no such application (6A82, a first
    // generation card). Otherwise reads its application identification. EDownloadFailure for
    // any other answer. Leaves DF Tachograph_G2 selected: the caller selects what it reads next.
    bool Detect();
    // After a Detect that answered false: the card's EF DIR names DF Tachograph_G2 all the same
    // (a second-generation card whose second application does not answer).
    bool ApplicationMissing() const { return FApplicationMissing; }
    // After Detect: the card's type (1 driver, 2 workshop), its structure version (1 or 2), and
    // whether this download reads that type at all.
    std::uint8_t CardType() const { return FCardType; }
    int Version() const { return FVersion; }
    bool Supported() const { return DownloadableCardType(FCardType); }
    // The signed files, in the order they are read, and at most how many bytes the whole second
    // application will read (its files, and certificates of the largest size).
    const std::vector<TG2FileToRead>& Files() const { return FFiles; }
    std::int32_t ExpectedBytes() const;

    // Selects the application again and reads it whole: the entries of the image, in order.
    // Card_Download, and a Link_Certificate EF that holds no certificate, are kept only when
    // listed says so of their identifiers. EDownloadFailure when any of it cannot be read; an
    // empty list when the host asked to stop.
    std::vector<std::unique_ptr<TEFFile>> Read(const std::function<bool(std::uint16_t)>& listed);

private:
    void ReadApplicationIdentification();
    // The first bytes of a certificate, then the rest of it; an empty content for an optional
    // one the card does not hold, or with keepEmpty the bytes its EF holds instead.
    std::vector<std::uint8_t> ReadCertificate(std::uint16_t fileId, std::uint8_t shortId,
                                              bool mandatory, bool keepEmpty);
    // Reads [offset, end) of the current EF in chunks; false when the host asked to stop.
    bool ReadRest(std::uint16_t fileId, std::uint32_t offset, std::uint32_t end,
                  std::vector<std::uint8_t>& content);
    bool ReadSignedFile(const TG2FileToRead& file, TEFFile& entry);
    void Sign(std::uint16_t fileId, TEFFile& entry);
    [[noreturn]] void Fail(const std::string& what, std::uint16_t fileId,
                           std::uint16_t statusWord) const;

    TTachoCommands& FCommands;
    IDownloadHost& FHost;
    std::uint8_t FCardType = 0;
    int FVersion = 1;
    // EF Application_Identification and _V2, read by Detect: signed later without a new read.
    std::vector<std::uint8_t> FApplication;
    std::vector<std::uint8_t> FApplicationV2;
    std::vector<TG2FileToRead> FFiles;
    int FSignatureLength = 0;
    TReadSizes FReadSizes;
    bool FApplicationMissing = false;
};

} // namespace tal::download
