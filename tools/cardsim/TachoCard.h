// A tachograph card (driver or workshop) of the first generation, or of the second with both
// applications: its files and the command set a downloader uses — SELECT, READ BINARY (by offset,
// by short EF identifier, and the odd instruction B1), PERFORM HASH OF FILE, PSO: COMPUTE DIGITAL
// SIGNATURE and UPDATE BINARY of Card_Download — answering with the status words of the
// regulation. Faults can be scripted per application, file and command.
#pragma once

#include "CardSigner.h"
#include "EcSigner.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tachosim {

inline constexpr std::uint8_t TachographAid[] = {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};
inline constexpr std::uint8_t TachographG2Aid[] = {0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54};

enum class TCardCommand { ccAny, ccSelect, ccRead, ccHash, ccSign, ccUpdate };

// Which DF a fault rule applies to: both, DF Tachograph or DF Tachograph_G2.
enum class TFaultApplication { faAny, faFirst, faSecond };

// "[G1:|G2:]FID[/command]:SW", e.g. "0502:6A82", "0504/read:6581" or "G2:0502/sign:6985"; the
// status word answers that command (every command when none is named) on that file, in the
// application named (both when none is).
struct TFaultRule {
    TFaultApplication Application = TFaultApplication::faAny;
    std::uint16_t FileId = 0;
    TCardCommand Command = TCardCommand::ccAny;
    std::uint16_t StatusWord = 0;
    // "flip" for the status word of a sign rule: the signature is answered with 9000 and one
    // bit of it flipped, as a card whose key fails would give it.
    bool FlipSignatureBit = false;
};
// Throws std::invalid_argument for a malformed rule.
TFaultRule ParseFaultRule(const std::string& text);

// What READ BINARY answers when offset + Le passes the end of the file.
enum class TOverrunAnswer { oaWrongLength6700, oaExactLength6Cxx };

// What a card that takes extended Lc/Le fields announces in EF ATR/INFO: the longest command
// and the longest response APDU (status word included) it takes.
struct TExtendedLength {
    std::size_t MaxCommand = 0;
    std::size_t MaxResponse = 0;
};

struct TCardContent {
    std::map<std::uint16_t, std::vector<std::uint8_t>> MasterFiles; // EF ICC, EF IC (EF DIR)
    std::map<std::uint16_t, std::vector<std::uint8_t>> TachoFiles;  // under DF Tachograph
    // Under DF Tachograph_G2; empty on a first-generation card, which has no such DF.
    std::map<std::uint16_t, std::vector<std::uint8_t>> G2Files;
    // Signatures to hand out instead of signing, by file (a replayed download image).
    std::map<std::uint16_t, std::vector<std::uint8_t>> ReplaySignatures;
    std::map<std::uint16_t, std::vector<std::uint8_t>> G2ReplaySignatures;
    // The Card_Sign key of the second application, and the test PKI's root certificate that
    // its chain ends in (both absent for a loaded image, whose signatures are replayed).
    std::shared_ptr<const TEcSigner> G2Signer;
    std::vector<std::uint8_t> G2RootCertificate;
    // The first application's test root: its public key file (key identifier, modulus,
    // exponent), which the Member State certificate C108 names; absent for a loaded image.
    std::vector<std::uint8_t> G1RootKey;
    bool HasTachographDF = true;
    // Set on a card that takes extended APDUs (AnnounceExtendedLength); without it a command
    // with extended fields answers 6700.
    std::optional<TExtendedLength> ExtendedLength;

    bool SecondGeneration() const { return !G2Files.empty(); }
};

// Makes the card one that takes extended APDUs up to these lengths, with the master file's
// EF ATR/INFO (2F01, short identifier 29) and EF Extended_Length (0006, 28) holding the extended
// length information DO 7F66. Its ATR must say so too (ExtendedLengthAtrHex).
void AnnounceExtendedLength(TCardContent& content, TExtendedLength lengths);

class TTachoCard {
public:
    TTachoCard(TCardContent content, const TCardSigner& signer);

    void AddFault(const TFaultRule& rule) { FFaults.push_back(rule); }
    void SetOverrunAnswer(TOverrunAnswer answer) { FOverrun = answer; }
    // Power-up state: master file current, no current EF, no hash.
    void Reset();
    // One command APDU in, one response APDU (data + SW1 SW2) out.
    std::vector<std::uint8_t> Process(std::span<const std::uint8_t> apdu);

    const TCardContent& Content() const { return FContent; }

    // Told of every UPDATE BINARY the card took: the EF, whether it is DF Tachograph_G2's, and
    // the file's content after the write.
    std::function<void(std::uint16_t fileId, bool secondApplication,
                       const std::vector<std::uint8_t>& content)>
        OnUpdate;

private:
    struct TParsedApdu;

    // The extended forms of cases 2 to 4; false for lengths that do not add up.
    static bool ParseExtended(std::span<const std::uint8_t> bytes, TParsedApdu& apdu);
    std::vector<std::uint8_t> Select(const TParsedApdu& apdu);
    std::vector<std::uint8_t> ReadBinary(const TParsedApdu& apdu);
    std::vector<std::uint8_t> UpdateBinary(const TParsedApdu& apdu);
    std::vector<std::uint8_t> HashFile(const TParsedApdu& apdu);
    std::vector<std::uint8_t> ComputeSignature(const TParsedApdu& apdu);
    std::vector<std::uint8_t> ComputeSignatureG2(std::size_t le);
    std::vector<std::uint8_t> ReadBinaryOdd(const TParsedApdu& apdu);
    std::optional<std::uint16_t> Fault(std::uint16_t fileId, TCardCommand command) const;
    // Whether a rule asks for this file's signature to be answered spoilt.
    bool FlipsSignature(std::uint16_t fileId) const;
    std::map<std::uint16_t, std::vector<std::uint8_t>>& CurrentDirectory();
    // The EF a READ BINARY reads: the current one, or the one its short identifier names (then
    // selected); a status word when there is none.
    std::optional<std::uint16_t> TargetOfRead(const TParsedApdu& apdu, std::uint16_t& failure);

    enum class TDirectory { drMaster, drTachograph, drTachographG2 };

    TCardContent FContent;
    const TCardSigner& FSigner;
    std::vector<TFaultRule> FFaults;
    TOverrunAnswer FOverrun = TOverrunAnswer::oaWrongLength6700;

    TDirectory FDirectory = TDirectory::drMaster;
    std::optional<std::uint16_t> FCurrentEF;
    std::optional<std::uint16_t> FHashedFile;
    std::vector<std::uint8_t> FHash;
};

} // namespace tachosim
