/*
 * Recognises the second application of a card and reads its certificates and signed files into
 * image entries. Detect runs first: it learns the type, version and record counts and turns the
 * matching FileRules rows into FFiles, the files to read with their exact lengths. ExpectedBytes
 * and Read work from that list. Read selects the application again, takes the certificates, learns
 * the signature length from the card's own, then hashes, reads and signs file after file. An
 * unexpected answer throws EDownloadFailure and a stop returns no entries, so the caller never
 * gets part of a set.
 */
#include "download/TachographG2Download.h"

#include "core/Text.h"
#include "download/CvCertificateInfo.h"

#include <algorithm>
#include <cstdio>

namespace tal::download {

namespace {

constexpr std::uint16_t SwFileNotFound = 0x6A82;
// EF DIR of the master file, which lists a second-generation card's two applications.
constexpr std::uint8_t EfDirShortId = 30;
// The smallest and largest certificate an EF of the second application holds: the first read
// asks for the smallest, so that a 256-bit certificate takes one command.
constexpr int SmallestCertificate = 204;
constexpr int LargestCertificate = 341;

// The record counts of EF Application_Identification, by their names in the regulation.
enum TCount { n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, n12, n13, CountOfCounts };

// A file of a download: its size is Header + RecordSize × the count (Header alone without
// one).
struct TFileRule {
    std::uint16_t FileId;
    std::uint8_t ShortId;
    int Header;
    int RecordSize;
    int Count; // a TCount, or -1 for a file of fixed size
    // A file that differs between the card types has a row for each: 0501 is 17 bytes for a driver
    // card and 19 for a workshop card.
    bool Driver;
    bool Workshop;
    bool Version2Only;
};

// The signed files of the second application in the order a download reads them (never
// Sensor_Installation_Data or VU_Configuration, which are only read through secure messaging).
// EF Application_Identification and its _V2 come first. Card_Download (a driver card's 050E, a
// workshop card's 0509) is read only when the receiver lists it.
constexpr TFileRule FileRules[] = {
    {0x0501, 1, 17, 0, -1, true, false, false},     {0x0501, 1, 19, 0, -1, false, true, false},
    {0x0525, 22, 10, 0, -1, true, true, true},      {0x0520, 6, 143, 0, -1, true, false, false},
    {0x0520, 6, 211, 0, -1, false, true, false},    {0x050E, 7, 4, 0, -1, true, false, false},
    {0x0509, 7, 2, 0, -1, false, true, false},      {0x0521, 10, 53, 0, -1, true, false, false},
    {0x050A, 10, 4, 178, n5, false, true, false},   {0x0502, 12, 0, 11 * 24, n1, true, true, false},
    {0x0503, 13, 0, 2 * 24, n2, true, true, false}, {0x0504, 14, 4, 1, n6, true, true, false},
    {0x0505, 15, 2, 48, n3, true, true, false},     {0x0506, 16, 2, 21, n4, true, true, false},
    {0x0507, 17, 19, 0, -1, true, true, false},     {0x0508, 18, 46, 0, -1, true, true, false},
    {0x0522, 19, 2, 5, n9, true, true, false},      {0x0523, 20, 2, 10, n7, true, true, false},
    {0x0524, 21, 2, 18, n8, true, true, false},     {0x0526, 23, 2, 5, n4, true, true, true},
    {0x0527, 24, 2, 5, n8, true, true, true},       {0x0528, 25, 2, 17, n10, true, true, true},
    {0x0529, 26, 2, 20, n11, true, true, true},     {0x0530, 27, 2, 5, n12, true, true, true},
    {0x0531, 28, 2, 27, n5, false, true, true},
};

struct TCertificateRule {
    std::uint16_t FileId;
    std::uint8_t ShortId;
    // When true, a missing file or one without a certificate ends the download; when false, it is
    // passed over.
    bool Mandatory;
};

// CardSignCertificate, CA_Certificate and Link_Certificate (the last only if the card has one).
constexpr TCertificateRule CertificateRules[] = {
    {0xC101, 3, true}, {0xC108, 4, true}, {0xC109, 5, false}};

bool IsCardDownload(std::uint16_t fileId) {
    return fileId == 0x050E || fileId == 0x0509;
}

// Reads a number with its high byte first: 01 2C gives 300. Bytes beyond the end of the data throw
// std::out_of_range through at().
int Number(const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t width) {
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | data.at(offset + i);
    }
    return value;
}

} // namespace

void TTachographG2Download::Fail(const std::string& what, std::uint16_t fileId,
                                 std::uint16_t statusWord) const {
    throw EDownloadFailure(what + " l'EF " + core::HexWord(fileId) + " du DF Tachograph_G2 (" +
                           core::HexWord(statusWord) + ")");
}

// Returns false when the card has no such application, with FApplicationMissing telling a card
// that names it in EF DIR from one that does not; another refusal throws. Call it once and before
// Read, since the file lengths are appended to FFiles.
bool TTachographG2Download::Detect() {
    const TCommandResult selected = FCommands.SelectApplication(TachographG2Aid);
    if (selected.StatusWord == SwFileNotFound) {
        // EF DIR, which only a second-generation card has, names the application it lacks.
        const TCommandResult directory = FCommands.ReadBinaryShortId(EfDirShortId, 0, 20);
        FApplicationMissing =
            directory.Ok() &&
            std::search(directory.Data.begin(), directory.Data.end(), std::begin(TachographG2Aid),
                        std::end(TachographG2Aid)) != directory.Data.end();
        return false;
    }
    if (!selected.Ok()) {
        throw EDownloadFailure("impossible de sélectionner le DF Tachograph_G2 (" +
                               core::HexWord(selected.StatusWord) + ")");
    }
    ReadApplicationIdentification();
    return true;
}

void TTachographG2Download::ReadApplicationIdentification() {
    // A driver card's EF is 17 bytes, a workshop card's 19: the first 17 tell the type.
    TCommandResult read = FCommands.ReadBinaryShortId(1, 0, 17);
    if (PastTheEnd(read.StatusWord)) {
        // A company or control card's EF is five bytes long: its first byte says which.
        const TCommandResult type = FCommands.ReadBinaryShortId(1, 0, 1);
        // Only the type is learnt here, and FFiles gets no entry. A short EF that claims a type
        // the download does read is not accepted and goes on to the failure below.
        if (type.Ok() && type.Data.size() == 1 && !DownloadableCardType(type.Data[0])) {
            FCardType = type.Data[0];
            return;
        }
    }
    if (!read.Ok() || read.Data.size() != 17) {
        Fail("impossible de lire", 0x0501, read.StatusWord);
    }
    FHost.BytesRead(17);
    FApplication = std::move(read.Data);
    FCardType = FApplication[0];
    if (FCardType == 2) {
        // The read by short identifier left the EF current, so this one goes on at offset 17 and
        // completes the 19 bytes.
        read = FCommands.ReadBinary(17, 2);
        if (!read.Ok() || read.Data.size() != 2) {
            Fail("impossible de lire", 0x0501, read.StatusWord);
        }
        FHost.BytesRead(2);
        FApplication.insert(FApplication.end(), read.Data.begin(), read.Data.end());
    }
    // Bytes 1 and 2 hold the version of the card's structure: 01 01 is version 2, and other
    // values, such as 01 00, are treated as version 1.
    FVersion = FApplication[1] == 0x01 && FApplication[2] == 0x01 ? 2 : 1;
    if (!Supported()) {
        return;
    }
    if (FVersion == 2) {
        read = FCommands.ReadBinaryShortId(22, 0, 10);
        if (!read.Ok() || read.Data.size() != 10) {
            Fail("impossible de lire", 0x0525, read.StatusWord);
        }
        FHost.BytesRead(10);
        FApplicationV2 = std::move(read.Data);
    }

    // Starts at zero, so the counts a card does not have (n5 on a driver card, n10 to n13 in
    // version 1) stay 0.
    std::array<int, CountOfCounts> counts{};
    const bool driver = FCardType == 1;
    counts[n1] = FApplication[3];
    counts[n2] = FApplication[4];
    counts[n6] = Number(FApplication, 5, 2);
    counts[n3] = Number(FApplication, 7, 2);
    counts[n4] = Number(FApplication, 9, 2);
    // A workshop card has n5 at offset 11, which moves the three counts after it by two bytes. The
    // last of them ends at byte 16 on a driver card and byte 18 on a workshop card, exactly
    // filling 17 and 19 bytes.
    const std::size_t afterPlaces = driver ? 11 : 13;
    if (!driver) {
        counts[n5] = Number(FApplication, 11, 2);
    }
    counts[n8] = Number(FApplication, afterPlaces, 2);
    counts[n9] = Number(FApplication, afterPlaces + 2, 2);
    counts[n7] = Number(FApplication, afterPlaces + 4, 2);
    if (FVersion == 2) {
        // The four counts fill bytes 2 to 9 of the 10 read from 0525.
        counts[n10] = Number(FApplicationV2, 2, 2);
        counts[n11] = Number(FApplicationV2, 4, 2);
        counts[n12] = Number(FApplicationV2, 6, 2);
        counts[n13] = Number(FApplicationV2, 8, 2);
    }
    for (const TFileRule& rule : FileRules) {
        // Keeps the rows for this card's type, and the version 2 rows only on a version 2 card.
        if ((driver ? !rule.Driver : !rule.Workshop) || (rule.Version2Only && FVersion != 2)) {
            continue;
        }
        const int records = rule.Count < 0 ? 0 : counts[static_cast<std::size_t>(rule.Count)];
        // For 0505 with 200 vehicle records: 2 + 48 × 200 = 9602 bytes. With 1366 records it would
        // be 65570, which the check below refuses.
        const std::int32_t length = rule.Header + rule.RecordSize * records;
        // An image record holds at most FFFE bytes; an empty EF is not read.
        if (length > 0xFFFE) {
            throw EDownloadFailure("taille impossible de l'EF " + core::HexWord(rule.FileId) +
                                   " du DF Tachograph_G2 : " + std::to_string(length));
        }
        // Only 0502 and 0503 have no header, so only they can come out empty, when their count is
        // 0.
        if (length > 0) {
            FFiles.push_back({rule.FileId, rule.ShortId, length});
        }
    }
}

// An upper figure, valid after Detect: each certificate is counted at its largest, 1023 bytes for
// the three, and Card_Download is included even if Read then skips it. The bytes of 0501 and 0525
// were already reported by Detect and are not reported again by Read.
std::int32_t TTachographG2Download::ExpectedBytes() const {
    std::int32_t total = 3 * LargestCertificate;
    for (const TG2FileToRead& file : FFiles) {
        total += file.Length;
    }
    return total;
}

// Returns the certificate cut to its own length. An empty result means that an optional one is
// absent or void, or that the user stopped; Read tells these apart by asking Terminated.
std::vector<std::uint8_t>
TTachographG2Download::ReadCertificate(std::uint16_t fileId, std::uint8_t shortId, bool mandatory,
                                       bool keepEmpty) {
    FHost.Detail("Lecture du fichier G2 $" + core::HexWord(fileId));
    TCommandResult first = FCommands.ReadBinaryShortId(shortId, 0, SmallestCertificate);
    if (!mandatory && first.StatusWord == SwFileNotFound) {
        return {};
    }
    if (!first.Ok() || first.Data.size() != SmallestCertificate) {
        Fail("impossible de lire", fileId, first.StatusWord);
    }
    FHost.BytesRead(SmallestCertificate);
    // The length comes from the certificate itself, because the EF may be larger than what it
    // holds.
    const std::optional<std::size_t> length = CvCertificateLength(first.Data);
    if (!length) {
        if (mandatory) {
            throw EDownloadFailure("l'EF " + core::HexWord(fileId) +
                                   " du DF Tachograph_G2 ne contient pas de certificat");
        }
        FHost.Log("L'EF $" + core::HexWord(fileId) +
                  " du DF Tachograph_G2 ne contient pas de certificat");
        // All 204 bytes read are returned here, with no certificate length to cut them to.
        if (keepEmpty) {
            return std::move(first.Data); // what the card holds in its place
        }
        return {};
    }
    std::vector<std::uint8_t> content = std::move(first.Data);
    if (*length <= content.size()) {
        content.resize(*length); // an EF longer than its certificate
        return content;
    }
    // The first read made this EF current, so the rest follows by offset: for 341 bytes, 137 more
    // from offset 204.
    if (!ReadRest(fileId, SmallestCertificate, static_cast<std::uint32_t>(*length), content)) {
        return {};
    }
    return content;
}

// Appends the bytes from offset up to end of the EF that is current, so no other file may be
// selected in between. Returns false only for a stop, leaving content partly filled. When offset
// already equals end, no command is sent.
bool TTachographG2Download::ReadRest(std::uint16_t fileId, std::uint32_t offset, std::uint32_t end,
                                     std::vector<std::uint8_t>& content) {
    while (offset < end) {
        if (FHost.Terminated()) {
            return false;
        }
        // Beyond 7FFF only the odd instruction can name the offset. A 40000-byte file read 256
        // bytes at a time changes over at 32768 and takes 29 odd reads of at most 253 for the
        // remaining 7232.
        const bool even = offset <= MaxEvenReadOffset;
        const int count = static_cast<int>(std::min<std::uint32_t>(
            static_cast<std::uint32_t>(even ? FReadSizes.Even : FReadSizes.Odd), end - offset));
        const TCommandResult read =
            even ? FCommands.ReadBinary(offset, count) : FCommands.ReadBinaryOdd(offset, count);
        // A short answer is fatal even with status 9000, since the next offset assumes that count
        // bytes arrived.
        if (!read.Ok() || read.Data.size() != static_cast<std::size_t>(count)) {
            Fail("impossible de lire", fileId, read.StatusWord);
        }
        content.insert(content.end(), read.Data.begin(), read.Data.end());
        FHost.BytesRead(count);
        offset += static_cast<std::uint32_t>(count);
    }
    return true;
}

// Signs the last hash the card made, so it has to follow PerformHashOfFile for the same file
// without another hash between them.
void TTachographG2Download::Sign(std::uint16_t fileId, TEFFile& entry) {
    FHost.Detail("Signature du fichier G2 $" + core::HexWord(fileId));
    const TCommandResult signature = FCommands.ComputeDigitalSignature(FSignatureLength);
    if (!signature.Ok()) {
        Fail("impossible de signer", fileId, signature.StatusWord);
    }
    // r ‖ s: two halves of the curve's order length, as long as the key says when it is known.
    const std::size_t length = signature.Data.size();
    // With an unknown key length (FSignatureLength 0) a non-empty signature of even length is
    // accepted; otherwise it must match exactly, such as 64 bytes for a 256-bit curve.
    if (length == 0 || length % 2 != 0 ||
        (FSignatureLength != 0 && length != static_cast<std::size_t>(FSignatureLength))) {
        throw EDownloadFailure("signature de " + std::to_string(length) + " octets au lieu de " +
                               std::to_string(FSignatureLength) + " pour l'EF " +
                               core::HexWord(fileId) + " du DF Tachograph_G2");
    }
    entry.FSignature = signature.Data;
    entry.FSignatureRead = true;
}

// Selects, hashes, reads and signs one file. The card hashes the whole EF by itself, so the hash
// can come after the first read and before the rest. The entry is filled only when all bytes are
// in; false means a stop.
bool TTachographG2Download::ReadSignedFile(const TG2FileToRead& file, TEFFile& entry) {
    const std::vector<std::uint8_t>* kept = file.FileId == 0x0501   ? &FApplication
                                            : file.FileId == 0x0525 ? &FApplicationV2
                                                                    : nullptr;
    std::vector<std::uint8_t> content;
    if (kept != nullptr) {
        // Read while the card was recognised: selected again, hashed and signed.
        const TCommandResult selected = FCommands.SelectFile(file.FileId);
        if (!selected.Ok()) {
            Fail("impossible de sélectionner", file.FileId, selected.StatusWord);
        }
        content = *kept;
    }
    FHost.Detail("Hachage du fichier G2 $" + core::HexWord(file.FileId));
    if (kept == nullptr) {
        // The read with the short identifier selects the EF; the hash may follow it.
        const int count = std::min<int>(file.Length, FReadSizes.Even);
        TCommandResult first = FCommands.ReadBinaryShortId(file.ShortId, 0, count);
        if (!first.Ok() || first.Data.size() != static_cast<std::size_t>(count)) {
            Fail("impossible de lire", file.FileId, first.StatusWord);
        }
        FHost.BytesRead(count);
        content = std::move(first.Data);
    }
    const TCommandResult hashed = FCommands.PerformHashOfFile();
    if (!hashed.Ok()) {
        Fail("impossible de hacher", file.FileId, hashed.StatusWord);
    }
    FHost.Detail("Lecture du fichier G2 $" + core::HexWord(file.FileId));
    // For 0501 and 0525 the kept content already has the full length, so the card is not read
    // again.
    if (!ReadRest(file.FileId, static_cast<std::uint32_t>(content.size()),
                  static_cast<std::uint32_t>(file.Length), content)) {
        return false;
    }
    // The cast loses nothing: lengths over FFFE were refused when FFiles was built.
    entry.FLength = static_cast<std::uint16_t>(content.size());
    entry.FData = std::move(content);
    entry.FDataRead = true;
    Sign(file.FileId, entry);
    return true;
}

// Returns the certificates first, then the signed files in FileRules order. The listed function
// decides just two things: whether Card_Download is read, and whether an optional certificate file
// without a certificate is kept as it is.
std::vector<std::unique_ptr<TEFFile>>
TTachographG2Download::Read(const std::function<bool(std::uint16_t)>& listed) {
    std::vector<std::unique_ptr<TEFFile>> entries;
    if (!Supported()) {
        return entries;
    }
    // Short identifiers are looked up in the current application, and another one may have been
    // selected since Detect.
    const TCommandResult selected = FCommands.SelectApplication(TachographG2Aid);
    if (!selected.Ok()) {
        throw EDownloadFailure("impossible de sélectionner le DF Tachograph_G2 (" +
                               core::HexWord(selected.StatusWord) + ")");
    }
    for (const TCertificateRule& rule : CertificateRules) {
        std::vector<std::uint8_t> certificate =
            ReadCertificate(rule.FileId, rule.ShortId, rule.Mandatory, listed(rule.FileId));
        // Asked before the test for an empty certificate, because a stop during the read gives an
        // empty one too.
        if (FHost.Terminated()) {
            return {};
        }
        if (certificate.empty()) {
            continue;
        }
        if (rule.FileId == 0xC101) {
            // C101 is the first certificate rule, so the length is known before the first Sign. 0
            // stands for a key whose length could not be told.
            FSignatureLength = SignatureLengthOfKey(certificate).value_or(0);
        }
        auto entry = std::make_unique<TEFFile>();
        entry->FFileId = rule.FileId;
        entry->FApplication = caTachographG2;
        entry->FLength = static_cast<std::uint16_t>(certificate.size());
        entry->FData = std::move(certificate);
        entry->FDataRead = true;
        entries.push_back(std::move(entry));
    }
    for (const TG2FileToRead& file : FFiles) {
        if (IsCardDownload(file.FileId) && !listed(file.FileId)) {
            continue;
        }
        auto entry = std::make_unique<TEFFile>();
        entry->FFileId = file.FileId;
        entry->FApplication = caTachographG2;
        entry->FSigned = true;
        // A stop discards the finished entries as well, even when it comes right after a file was
        // signed.
        if (!ReadSignedFile(file, *entry) || FHost.Terminated()) {
            return {};
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace tal::download
