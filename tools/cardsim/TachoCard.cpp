#include "TachoCard.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tachosim {

namespace {

using TBytes = std::vector<std::uint8_t>;

TBytes Status(std::uint16_t sw) {
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFF)};
}

TBytes WithStatus(TBytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return data;
}

constexpr std::uint16_t SwOk = 0x9000;
constexpr std::uint16_t SwWrongLength = 0x6700;
constexpr std::uint16_t SwSecurityStatus = 0x6982;
constexpr std::uint16_t SwConditionsOfUse = 0x6985;
constexpr std::uint16_t SwNoCurrentEF = 0x6986;
constexpr std::uint16_t SwFileNotFound = 0x6A82;
constexpr std::uint16_t SwWrongP1P2 = 0x6A86;
constexpr std::uint16_t SwOffsetOutside = 0x6B00;
constexpr std::uint16_t SwInsNotSupported = 0x6D00;
constexpr std::uint16_t SwClassNotSupported = 0x6E00;

// Card_Download is the one file a card reader may update (driver 050E, workshop 0509).
bool IsCardDownloadFile(std::uint16_t fileId) {
    return fileId == 0x050E || fileId == 0x0509;
}
// Sensor_Installation_Data is stored encrypted: plain READ BINARY is not possible.
bool IsEncryptedFile(std::uint16_t fileId) {
    return fileId == 0x050B;
}

TCardCommand ParseCommandName(const std::string& name) {
    static const std::pair<const char*, TCardCommand> Names[] = {
        {"select", TCardCommand::ccSelect}, {"read", TCardCommand::ccRead},
        {"hash", TCardCommand::ccHash},     {"sign", TCardCommand::ccSign},
        {"update", TCardCommand::ccUpdate},
    };
    for (const auto& [text, command] : Names) {
        if (name == text) {
            return command;
        }
    }
    throw std::invalid_argument("unknown command '" + name +
                                "' (select, read, hash, sign, update)");
}

unsigned long ParseHex(const std::string& text, std::size_t digits, const char* what) {
    if (text.size() != digits ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(digits) +
                                    " hex digits: '" + text + "'");
    }
    return std::stoul(text, nullptr, 16);
}

} // namespace

TFaultRule ParseFaultRule(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("fault '" + text + "' is not FID[/command]:SW");
    }
    std::string target = text.substr(0, colon);
    TFaultRule rule;
    const std::size_t slash = target.find('/');
    if (slash != std::string::npos) {
        rule.Command = ParseCommandName(target.substr(slash + 1));
        target.resize(slash);
    }
    rule.FileId = static_cast<std::uint16_t>(ParseHex(target, 4, "file identifier"));
    rule.StatusWord =
        static_cast<std::uint16_t>(ParseHex(text.substr(colon + 1), 4, "status word"));
    return rule;
}

struct TTachoCard::TParsedApdu {
    std::uint8_t Cla = 0;
    std::uint8_t Ins = 0;
    std::uint8_t P1 = 0;
    std::uint8_t P2 = 0;
    std::span<const std::uint8_t> Data;
    std::optional<std::size_t> Le; // expected length, 256 for a Le byte of 00
};

TTachoCard::TTachoCard(TCardContent content, const TCardSigner& signer)
    : FContent(std::move(content)), FSigner(signer) {}

void TTachoCard::Reset() {
    FInTachographDF = false;
    FCurrentEF.reset();
    FHashedFile.reset();
}

std::map<std::uint16_t, std::vector<std::uint8_t>>& TTachoCard::CurrentDirectory() {
    return FInTachographDF ? FContent.TachoFiles : FContent.MasterFiles;
}

std::optional<std::uint16_t> TTachoCard::Fault(std::uint16_t fileId, TCardCommand command) const {
    for (const TFaultRule& rule : FFaults) {
        if (rule.FileId == fileId &&
            (rule.Command == TCardCommand::ccAny || rule.Command == command)) {
            return rule.StatusWord;
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> TTachoCard::Process(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return Status(SwWrongLength);
    }
    TParsedApdu apdu;
    apdu.Cla = bytes[0];
    apdu.Ins = bytes[1];
    apdu.P1 = bytes[2];
    apdu.P2 = bytes[3];
    // Short APDUs only: case 1 (header), 2 (Le), 3 (Lc data), 4 (Lc data Le).
    if (bytes.size() == 5) {
        apdu.Le = bytes[4] == 0 ? 256 : bytes[4];
    } else if (bytes.size() > 5) {
        const std::size_t lc = bytes[4];
        if (lc == 0 || (bytes.size() != 5 + lc && bytes.size() != 6 + lc)) {
            return Status(SwWrongLength);
        }
        apdu.Data = bytes.subspan(5, lc);
        if (bytes.size() == 6 + lc) {
            apdu.Le = bytes[5 + lc] == 0 ? 256 : bytes[5 + lc];
        }
    }

    if (apdu.Cla == 0x80) {
        if (apdu.Ins != 0x2A) {
            return Status(SwInsNotSupported);
        }
        return HashFile(apdu);
    }
    if (apdu.Cla != 0x00) {
        return Status(SwClassNotSupported);
    }
    switch (apdu.Ins) {
    case 0xA4:
        return Select(apdu);
    case 0xB0:
        return ReadBinary(apdu);
    case 0xD6:
        return UpdateBinary(apdu);
    case 0x2A:
        return ComputeSignature(apdu);
    default:
        return Status(SwInsNotSupported);
    }
}

std::vector<std::uint8_t> TTachoCard::Select(const TParsedApdu& apdu) {
    if (apdu.P2 != 0x0C || (apdu.P1 != 0x02 && apdu.P1 != 0x04)) {
        return Status(SwWrongP1P2);
    }
    // P2 0C asks for no answer data; under T=1 a Le byte is a wrong length.
    if (apdu.Le) {
        return Status(SwWrongLength);
    }
    if (apdu.P1 == 0x04) {
        if (apdu.Data.size() != sizeof TachographAid) {
            return Status(SwWrongLength);
        }
        if (!FContent.HasTachographDF ||
            !std::equal(apdu.Data.begin(), apdu.Data.end(), std::begin(TachographAid))) {
            return Status(SwFileNotFound);
        }
        FInTachographDF = true;
        FCurrentEF.reset();
        FHashedFile.reset(); // selecting a DF deletes the hash
        return Status(SwOk);
    }
    if (apdu.Data.size() != 2) {
        return Status(SwWrongLength);
    }
    const auto fileId = static_cast<std::uint16_t>(apdu.Data[0] << 8 | apdu.Data[1]);
    if (auto sw = Fault(fileId, TCardCommand::ccSelect)) {
        return Status(*sw);
    }
    // Only the EFs of the current DF can be selected by identifier.
    if (CurrentDirectory().count(fileId) == 0) {
        return Status(SwFileNotFound);
    }
    FCurrentEF = fileId;
    return Status(SwOk);
}

std::vector<std::uint8_t> TTachoCard::ReadBinary(const TParsedApdu& apdu) {
    if (!apdu.Le || !apdu.Data.empty()) {
        return Status(SwWrongLength);
    }
    if ((apdu.P1 & 0x80) != 0) {
        return Status(SwWrongP1P2); // short file identifiers are not supported
    }
    if (!FCurrentEF) {
        return Status(SwNoCurrentEF);
    }
    if (auto sw = Fault(*FCurrentEF, TCardCommand::ccRead)) {
        return Status(*sw);
    }
    if (IsEncryptedFile(*FCurrentEF)) {
        return Status(SwSecurityStatus);
    }
    const TBytes& file = CurrentDirectory().at(*FCurrentEF);
    const std::size_t offset = static_cast<std::size_t>(apdu.P1 << 8 | apdu.P2);
    if (offset > file.size()) {
        return Status(SwOffsetOutside);
    }
    const std::size_t remaining = file.size() - offset;
    if (*apdu.Le > remaining) {
        if (FOverrun == TOverrunAnswer::oaExactLength6Cxx && remaining > 0) {
            return Status(static_cast<std::uint16_t>(0x6C00 | remaining));
        }
        return Status(SwWrongLength);
    }
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset);
    return WithStatus(TBytes(begin, begin + static_cast<std::ptrdiff_t>(*apdu.Le)), SwOk);
}

std::vector<std::uint8_t> TTachoCard::UpdateBinary(const TParsedApdu& apdu) {
    if (apdu.Data.empty() || apdu.Le) {
        return Status(SwWrongLength);
    }
    if ((apdu.P1 & 0x80) != 0) {
        return Status(SwWrongP1P2);
    }
    if (!FCurrentEF) {
        return Status(SwNoCurrentEF);
    }
    if (auto sw = Fault(*FCurrentEF, TCardCommand::ccUpdate)) {
        return Status(*sw);
    }
    if (!FInTachographDF || !IsCardDownloadFile(*FCurrentEF)) {
        return Status(SwSecurityStatus);
    }
    TBytes& file = CurrentDirectory().at(*FCurrentEF);
    const std::size_t offset = static_cast<std::size_t>(apdu.P1 << 8 | apdu.P2);
    if (offset > file.size()) {
        return Status(SwOffsetOutside);
    }
    if (apdu.Data.size() > file.size() - offset) {
        return Status(SwWrongLength);
    }
    std::copy(apdu.Data.begin(), apdu.Data.end(),
              file.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status(SwOk);
}

std::vector<std::uint8_t> TTachoCard::HashFile(const TParsedApdu& apdu) {
    if (apdu.P1 != 0x90 || apdu.P2 != 0x00) {
        return Status(SwWrongP1P2);
    }
    if (apdu.Le || !apdu.Data.empty()) {
        return Status(SwWrongLength);
    }
    if (!FInTachographDF) {
        return Status(SwConditionsOfUse);
    }
    if (!FCurrentEF) {
        return Status(SwNoCurrentEF);
    }
    if (auto sw = Fault(*FCurrentEF, TCardCommand::ccHash)) {
        return Status(*sw);
    }
    // The hash covers the whole data area of the EF.
    FHash = Sha1(CurrentDirectory().at(*FCurrentEF));
    FHashedFile = FCurrentEF;
    return Status(SwOk);
}

std::vector<std::uint8_t> TTachoCard::ComputeSignature(const TParsedApdu& apdu) {
    if (apdu.P1 != 0x9E || apdu.P2 != 0x9A) {
        return Status(SwWrongP1P2);
    }
    if (!apdu.Le || !apdu.Data.empty() || (*apdu.Le != 128 && *apdu.Le != 256)) {
        return Status(SwWrongLength);
    }
    if (!FHashedFile) {
        return Status(SwConditionsOfUse);
    }
    if (auto sw = Fault(*FHashedFile, TCardCommand::ccSign)) {
        return Status(*sw);
    }
    const auto replay = FContent.ReplaySignatures.find(*FHashedFile);
    if (replay != FContent.ReplaySignatures.end()) {
        return WithStatus(replay->second, SwOk);
    }
    return WithStatus(FSigner.Sign(FHash), SwOk);
}

} // namespace tachosim
