/*
 * Answers command APDUs as a tachograph card would, from files held in memory. Process splits the
 * bytes into header, data and Le and hands them to the method for the instruction, which returns
 * any answer data followed by the status word. The methods share the current directory, the
 * current EF and the last hash: select a DF, then an EF, hash it, then sign. FCurrentEF is set
 * only after a look-up in the current directory and cleared when a DF is selected, so the file
 * accesses can rely on it. Fault rules can replace a command's answer or flip a signature bit.
 */
#include "TachoCard.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tachosim {

namespace {

using TBytes = std::vector<std::uint8_t>;

// An answer without data: the status word alone, high byte first.
TBytes Status(std::uint16_t sw) {
    return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFF)};
}

TBytes WithStatus(TBytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw & 0xFF));
    return data;
}

constexpr std::uint16_t SwOk = 0x9000;
// Besides malformed Lc and Le fields, this answers reads and updates that would run past the end
// of the file.
constexpr std::uint16_t SwWrongLength = 0x6700;
// Answers plain reads of the files in IsEncryptedFile, and updates of anything but Card_Download.
constexpr std::uint16_t SwSecurityStatus = 0x6982;
// The card's state does not allow the command: hashing in the master file, or signing with no hash
// or no key.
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
// Sensor_Installation_Data (and VU_Configuration in the second application) are read only
// through secure messaging: plain READ BINARY is not possible.
bool IsEncryptedFile(std::uint16_t fileId) {
    return fileId == 0x050B || fileId == 0x0540;
}

// The short EF identifiers of DF Tachograph_G2 (7 is Card_Download, a driver card's 050E or a
// workshop card's 0509; 10 is Driving_Licence_Info on a driver card, Calibration on a workshop
// card: the caller takes the one the card has).
std::optional<std::uint16_t> G2FileOfShortId(std::uint8_t shortId) {
    static const std::pair<std::uint8_t, std::uint16_t> Table[] = {
        {1, 0x0501},  {2, 0xC100},  {3, 0xC101},  {4, 0xC108},  {5, 0xC109},
        {6, 0x0520},  {11, 0x050B}, {12, 0x0502}, {13, 0x0503}, {14, 0x0504},
        {15, 0x0505}, {16, 0x0506}, {17, 0x0507}, {18, 0x0508}, {19, 0x0522},
        {20, 0x0523}, {21, 0x0524}, {22, 0x0525}, {23, 0x0526}, {24, 0x0527},
        {25, 0x0528}, {26, 0x0529}, {27, 0x0530}, {28, 0x0531}, {30, 0x0540}};
    for (const auto& [id, fileId] : Table) {
        if (id == shortId) {
            return fileId;
        }
    }
    // Also reached for 7 and 10, which TargetOfRead settles itself by looking at the files
    // present.
    return std::nullopt;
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
    // The digits are checked before std::stoul because it would also take a sign, leading blanks
    // or a 0x prefix: \"0x05\" has four characters but is refused. Four digits are at most FFFF,
    // so the callers' casts to 16 bits lose nothing.
    if (text.size() != digits ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(digits) +
                                    " hex digits: '" + text + "'");
    }
    return std::stoul(text, nullptr, 16);
}

} // namespace

// Turns a text such as \"G2:0502/sign:6982\" into a rule: second application, file 0502, command
// sign, answer 6982. The parts are peeled off from the left, and std::invalid_argument is thrown
// for anything that does not fit.
TFaultRule ParseFaultRule(const std::string& given) {
    TFaultRule rule;
    std::string text = given;
    // The prefix must go first, since its colon would otherwise be taken for the one before the
    // status word.
    if (text.rfind("G1:", 0) == 0 || text.rfind("g1:", 0) == 0) {
        rule.Application = TFaultApplication::faFirst;
        text.erase(0, 3);
    } else if (text.rfind("G2:", 0) == 0 || text.rfind("g2:", 0) == 0) {
        rule.Application = TFaultApplication::faSecond;
        text.erase(0, 3);
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("fault '" + given + "' is not [G1:|G2:]FID[/command]:SW");
    }
    std::string target = text.substr(0, colon);
    const std::size_t slash = target.find('/');
    // Without a slash, Command keeps the default of TFaultRule.
    if (slash != std::string::npos) {
        rule.Command = ParseCommandName(target.substr(slash + 1));
        target.resize(slash);
    }
    rule.FileId = static_cast<std::uint16_t>(ParseHex(target, 4, "file identifier"));
    const std::string answer = text.substr(colon + 1);
    if (answer == "flip" || answer == "FLIP") {
        // A flip changes the signature in an otherwise good answer, so it needs the command named
        // explicitly; \"0502:flip\" is refused.
        if (rule.Command != TCardCommand::ccSign) {
            throw std::invalid_argument("fault '" + given + "': flip goes with /sign only");
        }
        rule.FlipSignatureBit = true;
        rule.StatusWord = 0x9000;
        return rule;
    }
    rule.StatusWord = static_cast<std::uint16_t>(ParseHex(answer, 4, "status word"));
    return rule;
}

// One command APDU after Process has taken it apart. Data is a view into the bytes given to
// Process, so it must not be kept beyond that call.
struct TTachoCard::TParsedApdu {
    std::uint8_t Cla = 0;
    std::uint8_t Ins = 0;
    std::uint8_t P1 = 0;
    std::uint8_t P2 = 0;
    std::span<const std::uint8_t> Data;
    // An empty Le differs from a zero one: it means that the command carried no Le field, which
    // the methods check for.
    std::optional<std::size_t> Le; // expected length, 256 for a Le byte of 00
    // An extended Le of 00 00: as much as there is, up to 65536 bytes.
    bool LeMaximum = false;
};

// Sets the limits that Process enforces and writes the same limits into the two master file EFs
// where a reader looks for them, so that both agree. Existing contents of 2F01 and 0006 are
// replaced.
void AnnounceExtendedLength(TCardContent& content, TExtendedLength lengths) {
    content.ExtendedLength = lengths;
    const auto integer = [](std::size_t value) {
        // An INTEGER of two bytes, high byte first: 1024 becomes 02 02 04 00.
        return TBytes{0x02, 0x02, static_cast<std::uint8_t>(value >> 8 & 0xFF),
                      static_cast<std::uint8_t>(value & 0xFF)};
    };
    // The length 08 covers the two integers of four bytes each; the command limit comes first,
    // then the response limit.
    TBytes information = {0x7F, 0x66, 0x08};
    for (const std::size_t value : {lengths.MaxCommand, lengths.MaxResponse}) {
        const TBytes field = integer(value);
        information.insert(information.end(), field.begin(), field.end());
    }
    content.MasterFiles[0x2F01] = information;
    content.MasterFiles[0x0006] = information;
}

TTachoCard::TTachoCard(TCardContent content, const TCardSigner& signer)
    : FContent(std::move(content)), FSigner(signer) {}

// Returns to the state before any selection. File contents, fault rules and the overrun setting
// stay as they are, so earlier updates survive a reset.
void TTachoCard::Reset() {
    FDirectory = TDirectory::drMaster;
    FCurrentEF.reset();
    FHashedFile.reset();
}

// Returns a reference into FContent, so what UpdateBinary writes through it lasts.
std::map<std::uint16_t, std::vector<std::uint8_t>>& TTachoCard::CurrentDirectory() {
    switch (FDirectory) {
    case TDirectory::drTachograph:
        return FContent.TachoFiles;
    case TDirectory::drTachographG2:
        return FContent.G2Files;
    case TDirectory::drMaster:
        break;
    }
    return FContent.MasterFiles;
}

// Gives the status word of the first matching rule, so the order of FFaults decides between
// overlapping ones. Flip rules are passed over, because they alter a signature and do not replace
// the answer.
std::optional<std::uint16_t> TTachoCard::Fault(std::uint16_t fileId, TCardCommand command) const {
    // Anything but DF Tachograph_G2 counts as the first application, so a G1 rule also matches in
    // the master file.
    const TFaultApplication here = FDirectory == TDirectory::drTachographG2
                                       ? TFaultApplication::faSecond
                                       : TFaultApplication::faFirst;
    for (const TFaultRule& rule : FFaults) {
        if (!rule.FlipSignatureBit && rule.FileId == fileId &&
            (rule.Application == TFaultApplication::faAny || rule.Application == here) &&
            (rule.Command == TCardCommand::ccAny || rule.Command == command)) {
            return rule.StatusWord;
        }
    }
    return std::nullopt;
}

// The rule's command is not compared: ParseFaultRule accepts a flip only together with /sign.
bool TTachoCard::FlipsSignature(std::uint16_t fileId) const {
    const TFaultApplication here = FDirectory == TDirectory::drTachographG2
                                       ? TFaultApplication::faSecond
                                       : TFaultApplication::faFirst;
    return std::any_of(FFaults.begin(), FFaults.end(), [&](const TFaultRule& rule) {
        return rule.FlipSignatureBit && rule.FileId == fileId &&
               (rule.Application == TFaultApplication::faAny || rule.Application == here);
    });
}

// Reads the fields after the header of an extended APDU, whose byte 4 is 00. Process calls it only
// with at least 7 bytes, so the first two-byte field at 5 is there to read.
bool TTachoCard::ParseExtended(std::span<const std::uint8_t> bytes, TParsedApdu& apdu) {
    const auto twoBytes = [&bytes](std::size_t at) {
        return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
    };
    const auto takeLe = [&apdu](std::size_t le) {
        apdu.LeMaximum = le == 0;
        apdu.Le = le == 0 ? 65536 : le;
    };
    // Exactly 7 bytes leave room for one field, which is then Le and not Lc.
    if (bytes.size() == 7) {
        takeLe(twoBytes(5));
        return true;
    }
    const std::size_t lc = twoBytes(5);
    // After Lc come its data and either nothing or a two-byte Le: with Lc 4 the command has 11 or
    // 13 bytes.
    if (lc == 0 || (bytes.size() != 7 + lc && bytes.size() != 9 + lc)) {
        return false;
    }
    apdu.Data = bytes.subspan(7, lc);
    if (bytes.size() == 9 + lc) {
        takeLe(twoBytes(7 + lc));
    }
    return true;
}

// Checks the lengths before the class and the instruction, so a malformed command gets 6700 even
// when its class is not supported.
std::vector<std::uint8_t> TTachoCard::Process(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return Status(SwWrongLength);
    }
    TParsedApdu apdu;
    apdu.Cla = bytes[0];
    apdu.Ins = bytes[1];
    apdu.P1 = bytes[2];
    apdu.P2 = bytes[3];
    // Case 1 (header), 2 (Le), 3 (Lc data), 4 (Lc data Le); in their extended forms (a byte 00,
    // then two-byte fields) on a card that takes them.
    if (bytes.size() >= 7 && bytes[4] == 0x00) {
        // The limit applies to the whole command, header included.
        if (!FContent.ExtendedLength || bytes.size() > FContent.ExtendedLength->MaxCommand) {
            return Status(SwWrongLength);
        }
        if (!ParseExtended(bytes, apdu)) {
            return Status(SwWrongLength);
        }
        // The limit on answers includes the status word, hence the 2. An Le of 00 00 asks for as
        // much as there is, not for exactly 65536 bytes, so it passes here and ReadBinary cuts it
        // down.
        if (apdu.Le && !apdu.LeMaximum && *apdu.Le + 2 > FContent.ExtendedLength->MaxResponse) {
            return Status(SwWrongLength);
        }
    } else if (bytes.size() == 5) {
        apdu.Le = bytes[4] == 0 ? 256 : bytes[4];
    } else if (bytes.size() > 5) {
        const std::size_t lc = bytes[4];
        // An Lc of 00 is refused here when the command has 6 bytes, too few for the extended form.
        if (lc == 0 || (bytes.size() != 5 + lc && bytes.size() != 6 + lc)) {
            return Status(SwWrongLength);
        }
        // For 00 A4 02 0C 02 05 20, Lc is 2 and the 7 bytes equal 5 + 2: the data are 05 20 and
        // there is no Le.
        apdu.Data = bytes.subspan(5, lc);
        if (bytes.size() == 6 + lc) {
            apdu.Le = bytes[5 + lc] == 0 ? 256 : bytes[5 + lc];
        }
    }

    // Class 80 is taken for the hash command only; the same instruction 2A in class 00 computes
    // the signature.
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
    case 0xB1:
        return ReadBinaryOdd(apdu);
    case 0xD6:
        return UpdateBinary(apdu);
    case 0x2A:
        return ComputeSignature(apdu);
    default:
        return Status(SwInsNotSupported);
    }
}

// P1 04 selects a DF by its application identifier and P1 02 an EF of the current DF by its file
// identifier. A refused selection leaves the directory, the EF and the hash untouched.
std::vector<std::uint8_t> TTachoCard::Select(const TParsedApdu& apdu) {
    if (apdu.P2 != 0x0C || (apdu.P1 != 0x02 && apdu.P1 != 0x04)) {
        return Status(SwWrongP1P2);
    }
    // P2 0C asks for no answer data; under T=1 a Le byte is a wrong length.
    if (apdu.Le) {
        return Status(SwWrongLength);
    }
    if (apdu.P1 == 0x04) {
        // Both comparisons below run over the size of TachographAid, so TachographG2Aid must not
        // be shorter.
        if (apdu.Data.size() != sizeof TachographAid) {
            return Status(SwWrongLength);
        }
        const bool first =
            std::equal(apdu.Data.begin(), apdu.Data.end(), std::begin(TachographAid));
        const bool second =
            std::equal(apdu.Data.begin(), apdu.Data.end(), std::begin(TachographG2Aid));
        if (first && FContent.HasTachographDF) {
            FDirectory = TDirectory::drTachograph;
        } else if (second && FContent.SecondGeneration()) {
            FDirectory = TDirectory::drTachographG2;
        } else {
            return Status(SwFileNotFound);
        }
        // The old EF belongs to the directory just left; keeping it would make the later at()
        // calls look it up in the wrong map.
        FCurrentEF.reset();
        FHashedFile.reset(); // selecting a DF deletes the hash
        return Status(SwOk);
    }
    if (apdu.Data.size() != 2) {
        return Status(SwWrongLength);
    }
    const auto fileId = static_cast<std::uint16_t>(apdu.Data[0] << 8 | apdu.Data[1]);
    // The rule is asked before the file is looked up, so a fault also works for a file the card
    // does not have.
    if (auto sw = Fault(fileId, TCardCommand::ccSelect)) {
        return Status(*sw);
    }
    // Only the EFs of the current DF can be selected by identifier.
    if (CurrentDirectory().count(fileId) == 0) {
        return Status(SwFileNotFound);
    }
    // The hash is kept when only the EF changes, so a signature still covers the file hashed
    // before.
    FCurrentEF = fileId;
    return Status(SwOk);
}

// Finds the EF that a READ BINARY means, or returns nullopt with the status word in failure. A
// short identifier also makes the EF current, and it stays so even if ReadBinary then refuses the
// read.
std::optional<std::uint16_t> TTachoCard::TargetOfRead(const TParsedApdu& apdu,
                                                      std::uint16_t& failure) {
    if ((apdu.P1 & 0x80) == 0) {
        if (!FCurrentEF) {
            failure = SwNoCurrentEF;
            return std::nullopt;
        }
        return FCurrentEF;
    }
    // A short EF identifier in P1 (bits 7 and 6 zero) selects the EF; DF Tachograph_G2 has
    // them, and the master file has EF DIR's (30), EF ATR/INFO's (29) and EF Extended_Length's
    // (28).
    const std::uint8_t shortId = apdu.P1 & 0x1F;
    if ((apdu.P1 & 0x60) == 0 && FDirectory == TDirectory::drMaster && shortId >= 28) {
        const std::uint16_t masterFile = shortId == 30 ? 0x2F00 : shortId == 29 ? 0x2F01 : 0x0006;
        if (FContent.MasterFiles.count(masterFile) == 0) {
            failure = SwFileNotFound;
            return std::nullopt;
        }
        FCurrentEF = masterFile;
        return FCurrentEF;
    }
    if (FDirectory != TDirectory::drTachographG2 || (apdu.P1 & 0x60) != 0 || shortId == 0) {
        failure = SwWrongP1P2;
        return std::nullopt;
    }
    std::optional<std::uint16_t> fileId = G2FileOfShortId(shortId);
    if (shortId == 7) {
        fileId = FContent.G2Files.count(0x050E) > 0 ? 0x050E : 0x0509;
    } else if (shortId == 10) {
        fileId = FContent.G2Files.count(0x0521) > 0 ? 0x0521 : 0x050A;
    }
    if (!fileId || FContent.G2Files.count(*fileId) == 0) {
        failure = SwFileNotFound;
        return std::nullopt;
    }
    // Choosing a file by short identifier counts as selecting it, so select faults apply here as
    // well.
    if (auto sw = Fault(*fileId, TCardCommand::ccSelect)) {
        failure = *sw;
        return std::nullopt;
    }
    FCurrentEF = fileId;
    return fileId;
}

std::vector<std::uint8_t> TTachoCard::ReadBinary(const TParsedApdu& apdu) {
    if (!apdu.Le || !apdu.Data.empty()) {
        return Status(SwWrongLength);
    }
    std::uint16_t failure = 0;
    const std::optional<std::uint16_t> fileId = TargetOfRead(apdu, failure);
    if (!fileId) {
        return Status(failure);
    }
    if (auto sw = Fault(*fileId, TCardCommand::ccRead)) {
        return Status(*sw);
    }
    if (IsEncryptedFile(*fileId)) {
        return Status(SwSecurityStatus);
    }
    const TBytes& file = CurrentDirectory().at(*fileId);
    // With a short identifier P1 is used up and P2 alone is the offset, up to 255. Otherwise P1
    // and P2 together reach 7FFF, the top bit being clear.
    const std::size_t offset = (apdu.P1 & 0x80) != 0
                                   ? std::size_t{apdu.P2}
                                   : static_cast<std::size_t>(apdu.P1 << 8 | apdu.P2);
    if (offset > file.size()) {
        return Status(SwOffsetOutside);
    }
    const std::size_t remaining = file.size() - offset;
    // LeMaximum comes only from ParseExtended, which Process calls only when ExtendedLength is
    // set, so it can be dereferenced here. Two bytes are kept for the status word: a limit of 1026
    // allows 1024 bytes of data.
    if (apdu.LeMaximum) {
        // Everything to the end of the file that one answer holds.
        const std::size_t count = std::min(remaining, FContent.ExtendedLength->MaxResponse - 2);
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset);
        return WithStatus(TBytes(begin, begin + static_cast<std::ptrdiff_t>(count)), SwOk);
    }
    if (*apdu.Le > remaining) {
        // One byte has to hold the remaining length. For a file of 100 bytes, offset 90 and Le 20
        // leave 10, which gives 6C0A.
        if (FOverrun == TOverrunAnswer::oaExactLength6Cxx && remaining > 0 && remaining < 256) {
            return Status(static_cast<std::uint16_t>(0x6C00 | remaining));
        }
        return Status(SwWrongLength);
    }
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset);
    return WithStatus(TBytes(begin, begin + static_cast<std::ptrdiff_t>(*apdu.Le)), SwOk);
}

// READ BINARY with the odd instruction: the offset in a data object 54 (so that it may pass
// 7FFF), the data in a data object 53 whose header counts in Le.
std::vector<std::uint8_t> TTachoCard::ReadBinaryOdd(const TParsedApdu& apdu) {
    if (apdu.P1 != 0 || apdu.P2 != 0) {
        return Status(SwWrongP1P2); // the current EF only
    }
    // The object holds one to three offset bytes and must fill the command data exactly.
    if (!apdu.Le || apdu.Data.size() < 3 || apdu.Data[0] != 0x54 ||
        apdu.Data[1] != apdu.Data.size() - 2 || apdu.Data[1] > 3) {
        return Status(SwWrongLength);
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
    std::size_t offset = 0;
    // The offset is big-endian: 54 02 80 00 gives 8000, that is 32768.
    for (std::size_t i = 2; i < apdu.Data.size(); ++i) {
        offset = offset << 8 | apdu.Data[i];
    }
    const TBytes& file = CurrentDirectory().at(*FCurrentEF);
    // Unlike in ReadBinary, an offset right at the end is refused too, so at least one byte is
    // left to return.
    if (offset >= file.size()) {
        return Status(SwOffsetOutside);
    }
    // The most data whose object (53, its length, the data) fits the Le asked for.
    const auto headerOf = [](std::size_t count) { return count < 0x80 ? 2u : 3u; };
    std::size_t count = std::min(file.size() - offset, *apdu.Le);
    // The header grows from two to three bytes at 128 bytes of data, so the count is stepped down
    // until both fit. Le 256 gives at most 253 bytes; Le 130 gives 127, because 128 would need
    // 131.
    while (count > 0 && count + headerOf(count) > *apdu.Le) {
        --count;
    }
    // An Le of 1 or 2 has no room for the header and a byte of data.
    if (count == 0) {
        return Status(SwWrongLength);
    }
    TBytes answer = {0x53};
    if (count >= 0x80) {
        answer.push_back(0x81);
    }
    answer.push_back(static_cast<std::uint8_t>(count));
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset);
    answer.insert(answer.end(), begin, begin + static_cast<std::ptrdiff_t>(count));
    return WithStatus(std::move(answer), SwOk);
}

// Overwrites bytes inside the current EF. The file keeps its size, since data reaching past the
// end are refused before anything is copied.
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
    // The master file is ruled out by directory as well, so an identifier match there does not
    // open a file for writing.
    if (FDirectory == TDirectory::drMaster || !IsCardDownloadFile(*FCurrentEF)) {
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
    // Called after the copy, so the listener sees the new contents; the flag tells which
    // application's file changed.
    if (OnUpdate) {
        OnUpdate(*FCurrentEF, FDirectory == TDirectory::drTachographG2, file);
    }
    return Status(SwOk);
}

// Computes the digest now and keeps it in FHash for ComputeSignature; a later update of the file
// does not change what is signed. FHashedFile is set last, so a refused command leaves the earlier
// hash in place.
std::vector<std::uint8_t> TTachoCard::HashFile(const TParsedApdu& apdu) {
    if (apdu.P1 != 0x90 || apdu.P2 != 0x00) {
        return Status(SwWrongP1P2);
    }
    if (apdu.Le || !apdu.Data.empty()) {
        return Status(SwWrongLength);
    }
    if (FDirectory == TDirectory::drMaster) {
        return Status(SwConditionsOfUse);
    }
    if (!FCurrentEF) {
        return Status(SwNoCurrentEF);
    }
    if (auto sw = Fault(*FCurrentEF, TCardCommand::ccHash)) {
        return Status(*sw);
    }
    // The hash covers the whole data area of the EF: SHA-1 in the first application, in the
    // second the SHA-2 of the Card_Sign key's size.
    const TBytes& file = CurrentDirectory().at(*FCurrentEF);
    if (FDirectory == TDirectory::drTachographG2) {
        if (IsEncryptedFile(*FCurrentEF)) {
            return Status(SwConditionsOfUse);
        }
        // Without a Card_Sign key the order is taken as 32 bytes, giving SHA-256, so a card with
        // only replayed signatures can still go through hash and sign.
        FHash = HashForKeySize(FContent.G2Signer ? FContent.G2Signer->Info().OrderBytes : 32, file);
    } else {
        const TSha1Digest digest = Sha1(file);
        FHash.assign(digest.begin(), digest.end());
    }
    FHashedFile = FCurrentEF;
    return Status(SwOk);
}

// Signs the hash kept by HashFile, not the current EF. Faults, replayed signatures and flips are
// therefore looked up by FHashedFile.
std::vector<std::uint8_t> TTachoCard::ComputeSignature(const TParsedApdu& apdu) {
    if (apdu.P1 != 0x9E || apdu.P2 != 0x9A) {
        return Status(SwWrongP1P2);
    }
    if (!apdu.Le || !apdu.Data.empty()) {
        return Status(SwWrongLength);
    }
    if (FDirectory == TDirectory::drTachographG2) {
        return ComputeSignatureG2(*apdu.Le);
    }
    // 256 is what Process makes of an Le byte of 00.
    if (*apdu.Le != 128 && *apdu.Le != 256) {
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
    TSha1Digest digest{};
    // FHash holds a SHA-1 digest here: changing the DF clears FHashedFile, so a hash from the
    // second application cannot get this far.
    std::copy_n(FHash.begin(), digest.size(), digest.begin());
    std::vector<std::uint8_t> signature = FSigner.Sign(digest);
    if (FlipsSignature(*FHashedFile)) {
        signature[signature.size() / 2] ^= 0x01;
    }
    return WithStatus(signature, SwOk);
}

// ECDSA r ‖ s with the Card_Sign key: Le is the signature's length (or 00); a shorter one is
// told the length.
std::vector<std::uint8_t> TTachoCard::ComputeSignatureG2(std::size_t le) {
    if (!FHashedFile) {
        return Status(SwConditionsOfUse);
    }
    if (auto sw = Fault(*FHashedFile, TCardCommand::ccSign)) {
        return Status(*sw);
    }
    const auto replay = FContent.G2ReplaySignatures.find(*FHashedFile);
    const bool replayed = replay != FContent.G2ReplaySignatures.end();
    // A replayed signature needs no key, so a missing one matters only when there is nothing to
    // replay.
    if (!replayed && !FContent.G2Signer) {
        return Status(SwConditionsOfUse);
    }
    const std::size_t length =
        replayed ? replay->second.size()
                 : 2 * static_cast<std::size_t>(FContent.G2Signer->Info().OrderBytes);
    // For a P-256 key the signature has 64 bytes: Le 64 or 00 is accepted, 32 is answered with
    // 6C40 and 100 with 6700. A length of 256 or more does not fit the low byte of 6Cxx.
    if (le != 256 && le != length) {
        return Status(le < length && length < 256 ? static_cast<std::uint16_t>(0x6C00 | length)
                                                  : SwWrongLength);
    }
    std::vector<std::uint8_t> signature =
        replayed ? replay->second : FContent.G2Signer->SignDigest(FHash);
    if (FlipsSignature(*FHashedFile)) {
        // In a signature made here the middle byte is the first byte of s, so the length and r
        // stay as they were.
        signature[signature.size() / 2] ^= 0x01;
    }
    return WithStatus(signature, SwOk);
}

} // namespace tachosim
