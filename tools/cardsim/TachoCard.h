// A first-generation tachograph card (driver or workshop): its files and the command set a
// downloader uses — SELECT, READ BINARY, PERFORM HASH OF FILE, PSO: COMPUTE DIGITAL SIGNATURE and
// UPDATE BINARY of Card_Download — answering with the status words of the regulation. Faults
// can be scripted per file and command.
#pragma once

#include "CardSigner.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tachosim {

inline constexpr std::uint8_t TachographAid[] = {0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};

enum class TCardCommand { ccAny, ccSelect, ccRead, ccHash, ccSign, ccUpdate };

// "FID[/command]:SW", e.g. "0502:6A82" or "0504/read:6581"; the status word answers that
// command (every command when none is named) on that file.
struct TFaultRule {
    std::uint16_t FileId = 0;
    TCardCommand Command = TCardCommand::ccAny;
    std::uint16_t StatusWord = 0;
};
// Throws std::invalid_argument for a malformed rule.
TFaultRule ParseFaultRule(const std::string& text);

// What READ BINARY answers when offset + Le passes the end of the file.
enum class TOverrunAnswer { oaWrongLength6700, oaExactLength6Cxx };

struct TCardContent {
    std::map<std::uint16_t, std::vector<std::uint8_t>> MasterFiles; // EF ICC, EF IC
    std::map<std::uint16_t, std::vector<std::uint8_t>> TachoFiles;  // under DF Tachograph
    // Signatures to hand out instead of signing, by file (a replayed download image).
    std::map<std::uint16_t, std::vector<std::uint8_t>> ReplaySignatures;
    bool HasTachographDF = true;
};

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

private:
    struct TParsedApdu;

    std::vector<std::uint8_t> Select(const TParsedApdu& apdu);
    std::vector<std::uint8_t> ReadBinary(const TParsedApdu& apdu);
    std::vector<std::uint8_t> UpdateBinary(const TParsedApdu& apdu);
    std::vector<std::uint8_t> HashFile(const TParsedApdu& apdu);
    std::vector<std::uint8_t> ComputeSignature(const TParsedApdu& apdu);
    std::optional<std::uint16_t> Fault(std::uint16_t fileId, TCardCommand command) const;
    std::map<std::uint16_t, std::vector<std::uint8_t>>& CurrentDirectory();

    TCardContent FContent;
    const TCardSigner& FSigner;
    std::vector<TFaultRule> FFaults;
    TOverrunAnswer FOverrun = TOverrunAnswer::oaWrongLength6700;

    bool FInTachographDF = false;
    std::optional<std::uint16_t> FCurrentEF;
    std::optional<std::uint16_t> FHashedFile;
    TSha1Digest FHash{};
};

} // namespace tachosim
