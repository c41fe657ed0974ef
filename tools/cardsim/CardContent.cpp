/*
 * Builds the files of a synthetic tachograph card from a set of counts and a seed, and converts
 * card content to and from a flat list of image records. GenerateCard checks the counts, then a
 * generator fills the first application and, for later generations, derives the second one from
 * it, so the first must be complete by then. Random field values are drawn from one seeded
 * sequence, which makes the order of the draws part of the result. In the other direction,
 * ContentFromImage sorts records back into directories, and ImageOfCard lists them in download
 * order with a signature after each file that needs one, either replayed or newly made.
 */
#include "CardContent.h"

#include "CvCertificate.h"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>
#include <string>

namespace tachosim {

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Day = 24 * 3600;
// 2026-11-30 00:00:00 UTC: the newest day a synthetic card has recorded.
constexpr std::uint32_t NewestDay = 1796083200u;

const char* const Surnames[] = {"MARTIN", "BERNARD", "DUBOIS", "THOMAS", "ROBERT", "RICHARD",
                                "PETIT",  "DURAND",  "LEROY",  "MOREAU", "SIMON",  "LAURENT"};
const char* const FirstNames[] = {"JEAN",  "MARIE", "PIERRE",   "ANNE",     "MICHEL", "SOPHIE",
                                  "ALAIN", "JULIE", "PHILIPPE", "ISABELLE", "LUC",    "NATHALIE"};
const char* const Towns[] = {"LYON", "TOULOUSE", "NANTES", "LILLE", "RENNES", "DIJON"};
constexpr std::uint8_t NationFrance = 0x11;

// Writes fixed-width fields one after the other into a buffer the caller has already sized. It
// keeps a reference, so the buffer must outlive the writer, and it never grows the buffer: a field
// running past the end throws std::out_of_range from at(). Bytes that are not written keep their
// value, zero in a fresh buffer.
class TWriter {
public:
    explicit TWriter(TBytes& target, std::size_t offset = 0) : FTarget(target), FOffset(offset) {}

    TWriter& Byte(std::uint8_t value) {
        FTarget.at(FOffset++) = value;
        return *this;
    }
    // Big-endian, highest byte first: Number(0x1234, 2) writes 12 34. Bytes above the width are
    // dropped without a warning, so the caller must choose a width that holds the value; four is
    // the most a 32-bit value can fill.
    TWriter& Number(std::uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            Byte(static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return *this;
    }
    // IA5 text padded with blanks to its field width.
    TWriter& Text(const std::string& text, std::size_t width) {
        // Text longer than the field is cut at the width, so the next field still starts where the
        // layout expects it.
        for (std::size_t i = 0; i < width; ++i) {
            Byte(static_cast<std::uint8_t>(i < text.size() ? text[i] : ' '));
        }
        return *this;
    }
    // Name and Address: code page (ISO 8859-1) then 35 characters.
    TWriter& Name(const std::string& text) { return Byte(0x01).Text(text, 35); }
    // Packs two decimal digits to a byte, lowest digit in the lowest nibble: Bcd(1124, 4) builds
    // 0x1124 and writes 11 24. Digits above the count are lost. The count must be even, since half
    // of it is the number of bytes, and at most eight to fit the 32-bit accumulator.
    TWriter& Bcd(std::uint32_t value, int digits) {
        std::uint32_t bcd = 0;
        for (int i = 0; i < digits; ++i) {
            bcd |= (value % 10) << (4 * i);
            value /= 10;
        }
        return Number(bcd, digits / 2);
    }
    // Four BCD bytes, year first: 7 March 1985 becomes 19 85 03 07.
    TWriter& Datef(int year, int month, int day) {
        return Bcd(static_cast<std::uint32_t>(year), 4)
            .Bcd(static_cast<std::uint32_t>(month), 2)
            .Bcd(static_cast<std::uint32_t>(day), 2);
    }
    TWriter& Skip(std::size_t count) {
        FOffset += count;
        return *this;
    }
    std::size_t Offset() const { return FOffset; }

private:
    TBytes& FTarget;
    std::size_t FOffset;
};

// Holds the random state and the test keys for one card and is used for a single Make. The options
// are copied, but the signer is kept by reference and must outlive the generator.
class TGenerator {
public:
    TGenerator(const TGeneratorOptions& options, const TCardSigner& signer)
        : FOptions(options), FSigner(signer), FRandom(options.Seed) {}

    // The first application's test PKI: a root (its key identifier says "TST" where the
    // European root's says "EC") and the Member State authority that certifies the card.
    static constexpr std::array<std::uint8_t, 8> TestRootId = {0xFD, 'T',  'S',  'T',
                                                               0x00, 0xFF, 0xFF, 0x01};

    TCardContent Make();

private:
    bool Driver() const { return FOptions.Kind == TCardKind::ckDriver; }
    // Both bounds are included, and low must not exceed high, as std::uniform_int_distribution
    // requires. Callers that draw from 1 to a record count therefore rely on GenerateCard having
    // refused a count of zero. Each call advances the shared sequence, so adding, removing or
    // moving a draw changes the values of every later one for the same seed.
    std::uint32_t Uniform(std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(FRandom);
    }
    template <std::size_t N> const char* Pick(const char* const (&list)[N]) {
        return list[Uniform(0, N - 1)];
    }
    std::string Digits(int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += static_cast<char>('0' + Uniform(0, 9));
        }
        return text;
    }
    // Writes 15 bytes: nation, code page and a plate such as "AB-123-CD", whose 9 characters are
    // padded to 13. The record sizes of the events, vehicles and calibrations count on this
    // length.
    void VehicleRegistration(TWriter& out) {
        const std::string plate = std::string(1, static_cast<char>('A' + Uniform(0, 25))) +
                                  static_cast<char>('A' + Uniform(0, 25)) + "-" + Digits(3) + "-" +
                                  static_cast<char>('A' + Uniform(0, 25)) +
                                  static_cast<char>('A' + Uniform(0, 25));
        out.Byte(NationFrance).Byte(0x01).Text(plate, 13);
    }

    TBytes ApplicationIdentification() const;
    TBytes Identification();
    // The certificate of the card's key (C100) by the Member State authority, or of the
    // authority's key (C108) by the root.
    TBytes Certificate(std::uint8_t equipmentType, bool holdsCardKey, const TBytes& icc);
    // These three keys do not come from FRandom, so the options' seed does not determine them. The
    // first signs the authority's certificate, the second signs the card's, and the third replaces
    // the second when a foreign card certificate is asked for.
    TCardSigner FRootKey;
    TCardSigner FMemberStateKey;
    TCardSigner FForeignKey; // an authority the chain does not name
    TBytes EventsOrFaults(int blocks, int perBlock, std::uint8_t firstType);
    TBytes DriverActivity();
    TBytes VehiclesUsed();
    TBytes Places();
    TBytes Calibration();
    TBytes RandomFile(std::size_t length);
    void MakeSecondApplication(TCardContent& content);

    TGeneratorOptions FOptions;
    const TCardSigner& FSigner;
    std::mt19937 FRandom;
    std::string FSurname;
    std::string FFirstNames;
};

// Tells a reader how many records the other files hold, so it must come from the same options that
// size them. The fields add up to 10 bytes, and a workshop card has one more for its calibration
// count.
TBytes TGenerator::ApplicationIdentification() const {
    TBytes file(Driver() ? 10 : 11);
    TWriter out(file);
    out.Byte(static_cast<std::uint8_t>(FOptions.Kind))
        .Number(0, 2)
        .Byte(static_cast<std::uint8_t>(FOptions.EventsPerType))
        .Byte(static_cast<std::uint8_t>(FOptions.FaultsPerType))
        .Number(static_cast<std::uint32_t>(FOptions.ActivityLength), 2)
        .Number(static_cast<std::uint32_t>(FOptions.Vehicles), 2)
        .Byte(static_cast<std::uint8_t>(FOptions.Places));
    if (!Driver()) {
        out.Byte(static_cast<std::uint8_t>(FOptions.Calibrations));
    }
    return file;
}

// The common part takes 65 bytes: nation 1, number 16, issuer name 36 and three dates of 4. A
// driver adds two names, a birth date and a language (78, so 143 in all); a workshop adds four
// names and a language (146, so 211). Changing a field means changing these sizes too.
TBytes TGenerator::Identification() {
    TBytes file(Driver() ? 143 : 211);
    TWriter out(file);
    FSurname = Pick(Surnames);
    FFirstNames = std::string(Pick(FirstNames)) + " " + Pick(FirstNames);
    // Driver: driverIdentification (14) + replacement + renewal index; workshop: owner (13) +
    // consecutive + replacement + renewal index.
    const std::string cardNumber =
        Driver() ? "F" + Digits(13) + "0" + "1" : "W" + Digits(12) + "1" + "0" + "1";
    // The card is issued 400 to 1500 days before NewestDay and runs for 1825 days, so it is still
    // valid on the newest recorded day whatever is drawn.
    const std::uint32_t issued = NewestDay - Uniform(400, 1500) * Day;
    out.Byte(NationFrance)
        .Text(cardNumber, 16)
        .Name("IMPRIMERIE NATIONALE")
        .Number(issued, 4)
        .Number(issued, 4)
        .Number(issued + 5 * 365 * Day, 4);
    if (Driver()) {
        out.Name(FSurname)
            .Name(FFirstNames)
            .Datef(static_cast<int>(Uniform(1960, 2000)), static_cast<int>(Uniform(1, 12)),
                   static_cast<int>(Uniform(1, 28)));
    } else {
        const std::string town = Pick(Towns);
        out.Name("GARAGE " + std::string(Pick(Surnames)))
            .Name(Digits(2) + " RUE DE LA GARE " + town)
            .Name(FSurname)
            .Name(FFirstNames);
    }
    out.Text("fr", 2);
    return file;
}

// A certificate of the stored layout (signature 128, last 58 bytes of the content, CA reference);
// the card certificate carries the emulator's key, the signature part is filler.
TBytes TGenerator::Certificate(std::uint8_t equipmentType, bool holdsCardKey,
                                const TBytes& icc) {
    // This identifier serves twice: as issuer in the card's certificate and as holder in the
    // authority's own. A reader links C100 to C108 by that match, so both must use the same bytes.
    const TBytes memberStateId = {NationFrance, 'F', ' ', ' ', 0x01, 0xFF, 0xFF, 0x01};
    const TBytes issuerId =
        holdsCardKey ? memberStateId : TBytes(TestRootId.begin(), TestRootId.end());
    const TCardSigner& holder = holdsCardKey ? FSigner : FMemberStateKey;
    // With a foreign certificate only the signing key changes. The issuer named in the content
    // stays the member state, so the chain looks complete but C100 does not verify under the key
    // that C108 carries.
    const TCardSigner& issuer =
        holdsCardKey ? (FOptions.ForeignCardCertificate ? FForeignKey : FMemberStateKey) : FRootKey;
    // The content (CSM_016): CPI, CAR, CHA (the tachograph AID, the equipment type), EOV, CHR,
    // the holder's modulus and exponent.
    TBytes content(164);
    TWriter out(content);
    out.Byte(0x01);
    for (std::uint8_t b : issuerId) {
        out.Byte(b);
    }
    for (std::uint8_t b : TachographAid) {
        out.Byte(b);
    }
    out.Byte(equipmentType).Number(0xFFFFFFFFu, 4);
    if (holdsCardKey) {
        // A card's certificate names the card by the extended serial number of its EF ICC. The
        // number once drawn here is still drawn, so that a seed gives the same card as before.
        Uniform(0, 0xFFFFFFFFu);
        // Bytes 1 to 8 of EF ICC follow its first byte: the serial number (4), the BCD date (2),
        // the type and one more byte. Make must therefore have filled that file before asking for
        // a certificate.
        for (std::size_t i = 1; i <= 8; ++i) {
            out.Byte(icc.at(i));
        }
    } else {
        for (std::uint8_t b : memberStateId) {
            out.Byte(b);
        }
    }
    for (std::uint8_t b : holder.Modulus()) {
        out.Byte(b);
    }
    for (std::uint8_t b : holder.PublicExponent()) {
        out.Byte(b);
    }
    // ISO/IEC 9796-2 with partial recovery (CSM_017): the signature recovers a header, the
    // content's first 106 bytes, its SHA-1 and a trailer; the rest of the content and the
    // issuer's identifier follow it.
    TBytes block;
    block.push_back(0x6A);
    block.insert(block.end(), content.begin(), content.begin() + 106);
    const TSha1Digest hash = Sha1(content);
    block.insert(block.end(), hash.begin(), hash.end());
    block.push_back(0xBC);
    // The stored file is 194 bytes: 128 of signature, the remaining 58 of the content and 8 of
    // issuer identifier. A verifier recovers the first 106 content bytes from the signature and
    // joins the 58 to them before hashing.
    TBytes stored = issuer.PrivateOperation(block);
    stored.insert(stored.end(), content.begin() + 106, content.end());
    stored.insert(stored.end(), issuerId.begin(), issuerId.end());
    return stored;
}

// One block per type, each with room for perBlock records of 24 bytes: type 1, begin 4, end 4,
// registration 15. Six blocks from 0x03 give the types 0x03 to 0x08. Every block is filled from
// its start to a random count, and the rest stays zero; with perBlock at 0 the file is empty.
TBytes TGenerator::EventsOrFaults(int blocks, int perBlock, std::uint8_t firstType) {
    TBytes file(static_cast<std::size_t>(blocks * perBlock * 24));
    for (int block = 0; block < blocks; ++block) {
        const int used = static_cast<int>(Uniform(0, static_cast<std::uint32_t>(perBlock)));
        for (int i = 0; i < used; ++i) {
            TWriter out(file, static_cast<std::size_t>((block * perBlock + i) * 24));
            // Going back at least one whole day and adding less than a day keeps the beginning
            // before NewestDay. Records in a block are not sorted by time.
            const std::uint32_t begin = NewestDay - Uniform(1, 27) * Day + Uniform(0, Day - 1);
            out.Byte(static_cast<std::uint8_t>(firstType + block))
                .Number(begin, 4)
                .Number(begin + Uniform(60, 7200), 4);
            VehicleRegistration(out);
        }
    }
    return file;
}

// The activity ring: daily records one after the other from the start of the ring.
TBytes TGenerator::DriverActivity() {
    const std::size_t ringLength = static_cast<std::size_t>(FOptions.ActivityLength);
    TBytes file(4 + ringLength);
    std::size_t offset = 0;
    std::size_t previousLength = 0;
    std::size_t newest = 0;
    std::uint32_t day = NewestDay - 27 * Day;
    std::uint32_t presence = 1;
    for (;;) {
        const std::size_t changes = Uniform(4, 20);
        // The fixed part takes 12 bytes (two lengths, date, presence counter, distance) and each
        // change 2, so 4 to 20 changes make a record of 20 to 52 bytes.
        const std::size_t length = 12 + 2 * changes;
        // Stops at the first record that would not fit whole, or after 28 days, the last being
        // NewestDay. The default driver ring of 13776 bytes holds all 28, at most 1456 bytes; the
        // workshop ring of 198 fills up first. A ring shorter than 20 bytes gets no record, and
        // both pointers stay 0.
        if (offset + length > ringLength || day > NewestDay) {
            break;
        }
        TWriter out(file, 4 + offset);
        out.Number(static_cast<std::uint32_t>(previousLength), 2)
            .Number(static_cast<std::uint32_t>(length), 2)
            .Number(day, 4)
            .Bcd(presence++, 4)
            .Number(Uniform(0, 900), 2);
        std::uint32_t minute = 0;
        for (std::size_t i = 0; i < changes; ++i) {
            const std::uint32_t activity = Uniform(0, 3);
            // The activity sits above an 11-bit minute: activity 3 at minute 90 is 0x1800 + 0x5A =
            // 0x185A. Minutes stop at 1439, the last of the day, which stays below 2048 and so
            // cannot spill into the activity bits.
            out.Number((activity << 11) | minute, 2);
            minute = std::min<std::uint32_t>(minute + Uniform(15, 90), 1439);
        }
        newest = offset;
        previousLength = length;
        offset += length;
        day += Day;
    }
    // Written last, once the newest record is known. The oldest is always at offset 0 because
    // nothing is overwritten, and both offsets count from the start of the ring, after these 4
    // bytes.
    TWriter(file).Number(0, 2).Number(static_cast<std::uint32_t>(newest), 2);
    return file;
}

// A 2-byte pointer to the newest record, then records of 31 bytes: two odometer readings of 3, two
// times of 4, registration 15 and a BCD counter of 2. At least one record is used, so the pointer,
// used - 1, cannot go below zero.
TBytes TGenerator::VehiclesUsed() {
    TBytes file(2 + static_cast<std::size_t>(FOptions.Vehicles) * 31);
    const int used = static_cast<int>(Uniform(1, static_cast<std::uint32_t>(FOptions.Vehicles)));
    std::uint32_t odometer = Uniform(10000, 500000);
    for (int i = 0; i < used; ++i) {
        TWriter out(file, 2 + static_cast<std::size_t>(i) * 31);
        const std::uint32_t distance = Uniform(0, 800);
        // One vehicle a day, oldest first: with three records used, the first uses are 3, 2 and 1
        // days before NewestDay. Each record's first odometer reading is the last one of the
        // record before.
        const std::uint32_t firstUse = NewestDay - static_cast<std::uint32_t>(used - i) * Day;
        out.Number(odometer, 3)
            .Number(odometer + distance, 3)
            .Number(firstUse, 4)
            .Number(firstUse + Uniform(3600, 36000), 4);
        VehicleRegistration(out);
        out.Bcd(Uniform(0, 9999), 4);
        odometer += distance;
    }
    TWriter(file).Number(static_cast<std::uint32_t>(used - 1), 2);
    return file;
}

TBytes TGenerator::Places() {
    TBytes file(1 + static_cast<std::size_t>(FOptions.Places) * 10);
    const int used = static_cast<int>(Uniform(1, static_cast<std::uint32_t>(FOptions.Places)));
    for (int i = 0; i < used; ++i) {
        TWriter out(file, 1 + static_cast<std::size_t>(i) * 10);
        // Entries lie twelve hours apart, oldest first, and alternate between types 0 and 1. With
        // two used, they fall 24 and 12 hours before NewestDay. A record takes 10 bytes.
        out.Number(NewestDay - static_cast<std::uint32_t>(used - i) * Day / 2, 4)
            .Byte(static_cast<std::uint8_t>(i % 2))
            .Byte(NationFrance)
            .Byte(0)
            .Number(Uniform(10000, 500000), 3);
    }
    TWriter(file).Byte(static_cast<std::uint8_t>(used - 1));
    return file;
}

// Each record has 105 bytes, of which the first 55 are written and the other 50 stay zero. The
// 3-byte head, filled last, holds the number of calibrations and the index of the newest record.
TBytes TGenerator::Calibration() {
    TBytes file(3 + static_cast<std::size_t>(FOptions.Calibrations) * 105);
    const int used =
        static_cast<int>(Uniform(1, static_cast<std::uint32_t>(FOptions.Calibrations)));
    for (int i = 0; i < used; ++i) {
        TWriter out(file, 3 + static_cast<std::size_t>(i) * 105);
        out.Byte(static_cast<std::uint8_t>(Uniform(1, 5))).Text("VF1" + Digits(14), 17);
        VehicleRegistration(out);
        out.Number(Uniform(4000, 25000), 2)
            .Number(Uniform(4000, 25000), 2)
            .Number(Uniform(2000, 4000), 2)
            .Text("315/80 R 22.5", 15)
            .Byte(90);
    }
    TWriter(file)
        .Number(static_cast<std::uint32_t>(used), 2)
        .Byte(static_cast<std::uint8_t>(used - 1));
    return file;
}

TBytes TGenerator::RandomFile(std::size_t length) {
    TBytes file(length);
    for (std::uint8_t& b : file) {
        b = static_cast<std::uint8_t>(Uniform(0, 255));
    }
    return file;
}

// DF Tachograph_G2: its EF Application_Identification (and _V2), the files sized from them
// with synthetic records (those of the first application where the layouts agree), and the
// certificates of a test PKI: a root, an MSCA_Card certificate it signs, and the card's
// Card_Sign and Card_MA certificates the MSCA signs, all on one curve.
void TGenerator::MakeSecondApplication(TCardContent& content) {
    const TG2Counts& n = FOptions.G2;
    const bool version2 = FOptions.Generation == TCardGeneration::cgSecondV2;
    // The common fields take 17 bytes; a workshop's calibration count, 2 bytes wide here, sits
    // before the last three counts and makes it 19.
    TBytes application(Driver() ? 17 : 19);
    TWriter out(application);
    out.Byte(static_cast<std::uint8_t>(FOptions.Kind))
        .Byte(0x01)
        .Byte(version2 ? 0x01 : 0x00)
        .Byte(static_cast<std::uint8_t>(n.EventsPerType))
        .Byte(static_cast<std::uint8_t>(n.FaultsPerType))
        .Number(static_cast<std::uint32_t>(n.ActivityLength), 2)
        .Number(static_cast<std::uint32_t>(n.Vehicles), 2)
        .Number(static_cast<std::uint32_t>(n.Places), 2);
    if (!Driver()) {
        out.Number(static_cast<std::uint32_t>(n.Calibrations), 2);
    }
    out.Number(static_cast<std::uint32_t>(n.GnssPlaces), 2)
        .Number(static_cast<std::uint32_t>(n.SpecificConditions), 2)
        .Number(static_cast<std::uint32_t>(n.VehicleUnits), 2);

    auto& files = content.G2Files;
    // For example, 200 vehicle records of 48 bytes and a 2-byte head make 9602 bytes. RandomFile
    // fills the head as well as the records, so these files have the right length but no
    // meaningful content.
    const auto size = [](int count, int record, int header) {
        return static_cast<std::size_t>(header + count * record);
    };
    files[0x0501] = application;
    files[0x0520] = content.TachoFiles.at(0x0520);
    files[0x0502] = RandomFile(size(n.EventsPerType, 11 * 24, 0));
    files[0x0503] = RandomFile(size(n.FaultsPerType, 2 * 24, 0));
    files[0x0504] = RandomFile(size(n.ActivityLength, 1, 4));
    files[0x0505] = RandomFile(size(n.Vehicles, 48, 2));
    files[0x0506] = RandomFile(size(n.Places, 21, 2));
    files[0x0507] = content.TachoFiles.at(0x0507);
    files[0x0508] = content.TachoFiles.at(0x0508);
    files[0x0522] = RandomFile(size(n.SpecificConditions, 5, 2));
    files[0x0523] = RandomFile(size(n.VehicleUnits, 10, 2));
    files[0x0524] = RandomFile(size(n.GnssPlaces, 18, 2));
    if (Driver()) {
        files[0x050E] = content.TachoFiles.at(0x050E);
        files[0x0521] = content.TachoFiles.at(0x0521);
    } else {
        files[0x0509] = content.TachoFiles.at(0x0509);
        files[0x050A] = RandomFile(size(n.Calibrations, 178, 4));
        files[0x050B] = RandomFile(18);
    }
    if (version2) {
        TBytes application2(10);
        TWriter(application2)
            .Number(8, 2)
            .Number(static_cast<std::uint32_t>(n.BorderCrossings), 2)
            .Number(static_cast<std::uint32_t>(n.LoadUnloadOperations), 2)
            .Number(static_cast<std::uint32_t>(n.LoadTypeEntries), 2)
            .Number(static_cast<std::uint32_t>(n.VuConfigurationLength), 2);
        files[0x0525] = application2;
        // These two files have no count of their own in the application data: they hold as many
        // records as the places and GNSS files (0x0506 and 0x0524), so the counts must stay
        // shared.
        files[0x0526] = RandomFile(size(n.Places, 5, 2));
        files[0x0527] = RandomFile(size(n.GnssPlaces, 5, 2));
        files[0x0528] = RandomFile(size(n.BorderCrossings, 17, 2));
        files[0x0529] = RandomFile(size(n.LoadUnloadOperations, 20, 2));
        files[0x0530] = RandomFile(size(n.LoadTypeEntries, 5, 2));
        if (!Driver()) {
            files[0x0531] = RandomFile(size(n.Calibrations, 27, 2));
        }
        files[0x0540] = RandomFile(static_cast<std::size_t>(n.VuConfigurationLength));
    }

    // The test PKI. Validity: the root and MSCA for years, the card for five years.
    const TCurve curve = FOptions.Curve;
    const TEcSigner root(curve);
    const TEcSigner msca(curve);
    // The card's signing key is shared because the content keeps it after this function returns,
    // to sign files later. The other keys are needed only while the certificates are made.
    auto card = std::make_shared<TEcSigner>(curve);
    const TEcSigner mutualAuthentication(curve);
    const TReference rootReference = {0xFD, 'T', 'S', 'T', 0x01, 0xFF, 0xFF, 0x01};
    const TReference mscaReference = {NationFrance, 'F', ' ', ' ', 0x01, 0xFF, 0xFF, 0x01};
    TReference cardReference{};
    // The same 8 ICC bytes as in the first application's certificate, so both generations name the
    // same card.
    std::copy_n(content.MasterFiles.at(0x0002).begin() + 1, 8, cardReference.begin());
    const std::uint32_t issued = NewestDay - 400 * Day;
    const auto certificate = [&](const TReference& authority, std::uint8_t type,
                                 const TEcSigner& holder, const TReference& holderReference,
                                 std::uint32_t years, const TEcSigner& signer) {
        TCvCertificateBody body;
        body.AuthorityReference = authority;
        body.EquipmentType = type;
        body.Curve = curve;
        body.PublicPoint = holder.PublicPoint();
        body.HolderReference = holderReference;
        body.EffectiveDate = issued;
        body.ExpirationDate = issued + years * 365 * Day;
        return MakeCvCertificate(body, signer);
    };
    // The root certificate signs itself and goes outside the card's files, as the starting point
    // for whoever checks the chain.
    content.G2RootCertificate =
        certificate(rootReference, ChaEuropeanRoot, root, rootReference, 20, root);
    // With a link certificate the card's chain runs from a newer root, which the older signs.
    const TEcSigner newerRoot(curve);
    const TReference newerReference = {0xFD, 'T', 'S', 'T', 0x01, 0xFF, 0xFF, 0x02};
    // With a link, a verifier holding only the older root checks C109 with it, takes the newer
    // root's key from there, then checks C108 and at last C101. Signer and authority reference
    // must switch together, or C108 would name a key that did not sign it.
    const TEcSigner& mscaSigner = FOptions.LinkCertificate ? newerRoot : root;
    const TReference& mscaAuthority = FOptions.LinkCertificate ? newerReference : rootReference;
    // Without a link, the EF holds what a card is issued with: zeros where a certificate would
    // be.
    files[0xC109] = FOptions.LinkCertificate ? certificate(rootReference, ChaEuropeanRoot,
                                                           newerRoot, newerReference, 20, root)
                                             : TBytes(204);
    files[0xC108] =
        certificate(mscaAuthority, ChaMemberStateCA, msca, mscaReference, 10, mscaSigner);
    const TEcSigner foreign(curve);
    // A foreign certificate still names the MSCA as its authority, so only the signature gives it
    // away. C100 below is signed by the MSCA in either case.
    files[0xC101] = certificate(mscaReference, Driver() ? ChaDriverCardSign : ChaWorkshopCardSign,
                                *card, cardReference, Driver() ? 5 : 1,
                                FOptions.ForeignCardCertificate ? foreign : msca);
    files[0xC100] = certificate(mscaReference, Driver() ? ChaDriverCardMA : ChaWorkshopCardMA,
                                mutualAuthentication, cardReference, Driver() ? 5 : 1, msca);
    content.G2Signer = std::move(card);

    // EF DIR names both applications.
    content.MasterFiles[0x2F00] = {0x61, 0x08, 0x4F, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F,
                                   0x61, 0x08, 0x4F, 0x06, 0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54};
}

// The order of these steps matters twice: the certificates need the ICC and the second application
// needs the first, and each step draws from the same random sequence, so moving one gives another
// card for the same seed.
TCardContent TGenerator::Make() {
    TCardContent content;
    TBytes icc(25);
    TWriter(icc)
        .Byte(0x03)
        .Number(Uniform(1, 0xFFFFFFFFu), 4)
        .Bcd(1124, 4)
        .Byte(static_cast<std::uint8_t>(FOptions.Kind))
        .Byte(0x51)
        .Text("e2 0001", 8)
        .Byte(0x01)
        .Text("FR", 2)
        .Number(Uniform(0, 0xFFFFFF), 3)
        .Number(0x1234, 2);
    TBytes ic(8);
    TWriter(ic).Number(Uniform(0, 0xFFFFFFFFu), 4).Number(Uniform(0, 0xFFFFFFFFu), 4);
    content.MasterFiles = {{0x0002, icc}, {0x0005, ic}};

    auto& files = content.TachoFiles;
    files[0x0501] = ApplicationIdentification();
    files[0xC100] = Certificate(static_cast<std::uint8_t>(FOptions.Kind), true, icc);
    files[0xC108] = Certificate(0x00, false, icc);
    // The root's public key as identifier 8, modulus 128, exponent 8. It is kept beside the files
    // because C108 cannot be checked without it.
    content.G1RootKey.assign(TestRootId.begin(), TestRootId.end());
    const TBytes rootModulus = FRootKey.Modulus();
    const TBytes rootExponent = FRootKey.PublicExponent();
    content.G1RootKey.insert(content.G1RootKey.end(), rootModulus.begin(), rootModulus.end());
    content.G1RootKey.insert(content.G1RootKey.end(), rootExponent.begin(), rootExponent.end());
    files[0x0520] = Identification();
    files[0x0502] = EventsOrFaults(6, FOptions.EventsPerType, 0x03);
    files[0x0503] = EventsOrFaults(2, FOptions.FaultsPerType, 0x31);
    files[0x0504] = DriverActivity();
    files[0x0505] = VehiclesUsed();
    files[0x0506] = Places();
    files[0x0507] = TBytes(19);
    // Only the first 23 of the 46 bytes are filled: type, time, and the control card's type,
    // nation and 16-character number. The rest stays zero.
    TBytes control(46);
    TWriter(control)
        .Byte(0x0A)
        .Number(NewestDay - 10 * Day, 4)
        .Byte(0x03)
        .Byte(NationFrance)
        .Text("C" + Digits(15), 16);
    files[0x0508] = control;
    if (Driver()) {
        TBytes lastDownload(4);
        TWriter(lastDownload).Number(NewestDay - 28 * Day, 4);
        files[0x050E] = lastDownload;
        TBytes licence(53);
        TWriter(licence).Name("PREFECTURE DU RHONE").Byte(NationFrance).Text(Digits(12), 16);
        files[0x0521] = licence;
        files[0x0522] = TBytes(56 * 5);
    } else {
        files[0x0509] = TBytes{0x00, 0x03};
        files[0x050A] = Calibration();
        files[0x050B] = TBytes(16, 0x5A);
        files[0x0522] = TBytes(2 * 5);
    }
    if (FOptions.Generation != TCardGeneration::cgFirst) {
        MakeSecondApplication(content);
    }
    return content;
}

void CheckRange(int value, int low, int high, const char* name) {
    if (value < low || value > high) {
        throw std::invalid_argument(std::string(name) + " must be between " + std::to_string(low) +
                                    " and " + std::to_string(high) + ", not " +
                                    std::to_string(value));
    }
}

} // namespace

// The second application's counts are those of version 2 whatever generation is chosen later. For
// version 1, a caller who wants its own sizes must set G2 again with DefaultG2Counts; otherwise a
// driver card gets 336 GNSS places instead of 252.
TGeneratorOptions DefaultGeneratorOptions(TCardKind kind) {
    TGeneratorOptions options;
    options.Kind = kind;
    if (kind == TCardKind::ckDriver) {
        options.EventsPerType = 12;
        options.FaultsPerType = 24;
        options.ActivityLength = 13776;
        options.Vehicles = 200;
        options.Places = 112;
    } else {
        options.EventsPerType = 3;
        options.FaultsPerType = 6;
        options.ActivityLength = 198;
        options.Vehicles = 4;
        options.Places = 6;
        options.Calibrations = 88;
    }
    options.G2 = DefaultG2Counts(kind, TCardGeneration::cgSecondV2);
    return options;
}

TG2Counts DefaultG2Counts(TCardKind kind, TCardGeneration generation) {
    TG2Counts n;
    if (kind == TCardKind::ckDriver) {
        // The values are matched to the fields by position, so they depend on the order in which
        // TG2Counts declares them.
        n = {12, 24, 13776, 200, 112, 0, 336, 112, 200, 1120, 1624, 336, 3072};
        if (generation == TCardGeneration::cgSecondV1) {
            n.GnssPlaces = 252;
            n.SpecificConditions = 56;
        }
    } else {
        n = {3, 6, 492, 8, 8, 255, 24, 4, 8, 4, 8, 4, 3072};
    }
    if (generation != TCardGeneration::cgSecondV2) {
        n.BorderCrossings = n.LoadUnloadOperations = n.LoadTypeEntries = 0;
        n.VuConfigurationLength = 0;
    }
    return n;
}

// The match is exact: "2" means version 1 of the second generation, and a spelling such as "2.1"
// is refused.
TCardGeneration GenerationByName(const std::string& name) {
    if (name == "1") {
        return TCardGeneration::cgFirst;
    }
    if (name == "2") {
        return TCardGeneration::cgSecondV1;
    }
    if (name == "2.2") {
        return TCardGeneration::cgSecondV2;
    }
    throw std::invalid_argument("--generation takes 1, 2 (version 1) or 2.2 (version 2)");
}

// Refuses counts out of range before anything is generated, since the generator relies on them for
// its random ranges and for counts that must fit one or two bytes.
TCardContent GenerateCard(const TGeneratorOptions& options, const TCardSigner& signer) {
    // Each EF must stay below the 65535-byte limit of an image record.
    // Zero records make an empty file, which a downloader selects but does not read.
    CheckRange(options.EventsPerType, 0, 255, "events per type");
    CheckRange(options.FaultsPerType, 0, 255, "faults per type");
    CheckRange(options.ActivityLength, 12, 65000, "activity length");
    // The upper bounds follow from the record size: 2000 records of 31 bytes and a 2-byte head
    // make 62002. Below, 1300 records of 48 bytes make 62402 in the same way. A larger record
    // needs a lower bound here.
    CheckRange(options.Vehicles, 1, 2000, "vehicle records");
    CheckRange(options.Places, 1, 255, "place records");
    if (options.Kind == TCardKind::ckWorkshop) {
        CheckRange(options.Calibrations, 1, 255, "calibration records");
    }
    if (options.Generation != TCardGeneration::cgFirst) {
        const TG2Counts& n = options.G2;
        CheckRange(n.EventsPerType, 1, 255, "second-application events per type");
        CheckRange(n.FaultsPerType, 1, 255, "second-application faults per type");
        CheckRange(n.ActivityLength, 1, 65000, "second-application activity length");
        CheckRange(n.Vehicles, 1, 1300, "second-application vehicle records");
        CheckRange(n.Places, 1, 3000, "second-application place records");
        CheckRange(n.GnssPlaces, 1, 3600, "GNSS place records");
        CheckRange(n.SpecificConditions, 1, 13000, "specific condition records");
        CheckRange(n.VehicleUnits, 1, 6500, "vehicle unit records");
        if (options.Kind == TCardKind::ckWorkshop) {
            CheckRange(n.Calibrations, 1, 255, "second-application calibration records");
        }
        if (options.Generation == TCardGeneration::cgSecondV2) {
            CheckRange(n.BorderCrossings, 1, 3800, "border crossing records");
            CheckRange(n.LoadUnloadOperations, 1, 3200, "load and unload records");
            CheckRange(n.LoadTypeEntries, 1, 13000, "load type records");
            CheckRange(n.VuConfigurationLength, 1, 65000, "VU configuration length");
        }
    }
    return TGenerator(options, signer).Make();
}

// Sorts the records into the directories by kind and identifier; when an identifier comes twice in
// one directory, the last record wins. Keys and root certificates are not part of an image, so
// G2Signer is left unset, and a caller who wants new second-application signatures must supply it.
TCardContent ContentFromImage(const std::vector<TImageRecord>& records, bool replaySignatures) {
    TCardContent content;
    for (const TImageRecord& record : records) {
        // Without replay the image's signatures are dropped, and ImageOfCard later signs the first
        // application's files anew with the signer it is given.
        if (record.Kind == TRecordKind::rkSignature || record.Kind == TRecordKind::rkG2Signature) {
            if (replaySignatures) {
                (record.Kind == TRecordKind::rkSignature
                     ? content.ReplaySignatures
                     : content.G2ReplaySignatures)[record.FileId] = record.Value;
            }
            continue;
        }
        if (record.Kind == TRecordKind::rkG2Data) {
            content.G2Files[record.FileId] = record.Value;
            continue;
        }
        auto& directory = (record.FileId == 0x0002 || record.FileId == 0x0005) ? content.MasterFiles
                                                                               : content.TachoFiles;
        directory[record.FileId] = record.Value;
    }
    if (content.TachoFiles.count(0x0501) == 0 || content.TachoFiles[0x0501].empty()) {
        throw std::runtime_error("the image holds no EF Application_Identification (0501)");
    }
    if (content.SecondGeneration() &&
        (content.G2Files.count(0x0501) == 0 || content.G2Files[0x0501].empty())) {
        throw std::runtime_error(
            "the image holds no EF Application_Identification (0501) of DF Tachograph_G2");
    }
    return content;
}

// Changes only the first byte of the first application's 0x0501, and does nothing when that file
// is missing or empty. The sizes, the certificates and the second application keep the old type,
// and a replay signature held for this file still belongs to the old bytes.
void SetCardType(TCardContent& content, std::uint8_t cardType) {
    auto file = content.TachoFiles.find(0x0501);
    if (file != content.TachoFiles.end() && !file->second.empty()) {
        file->second[0] = cardType;
    }
}

} // namespace tachosim

namespace tachosim {

namespace {

// The files of a DF in a download's order: those named first, then the others by identifier,
// leaving out those a download does not take.
std::vector<std::uint16_t> DownloadOrder(const std::map<std::uint16_t, TBytes>& files,
                                         std::vector<std::uint16_t> first,
                                         const std::vector<std::uint16_t>& left) {
    // The list passed by value grows into the result, and the map is walked in ascending order,
    // which sorts the added files. Identifiers given in first are returned even when the card
    // lacks them, so callers must skip those they do not find.
    for (const auto& [fileId, data] : files) {
        if (std::find(first.begin(), first.end(), fileId) == first.end() &&
            std::find(left.begin(), left.end(), fileId) == left.end()) {
            first.push_back(fileId);
        }
    }
    return first;
}

} // namespace

// Lists the two card-level files without signatures, then the first application, then the second
// if there is one. In the applications each signature comes directly after its file.
std::vector<TImageRecord> ImageOfCard(const TCardContent& content, const TCardSigner& signer) {
    std::vector<TImageRecord> records;
    for (const std::uint16_t fileId : {std::uint16_t{0x0002}, std::uint16_t{0x0005}}) {
        const auto file = content.MasterFiles.find(fileId);
        if (file != content.MasterFiles.end()) {
            records.push_back({fileId, TRecordKind::rkData, file->second});
        }
    }
    for (std::uint16_t fileId : DownloadOrder(
             content.TachoFiles,
             {0x0501, 0xC100, 0xC108, 0x0520, 0x050E, 0x0509, 0x0521, 0x050A}, {0x050B})) {
        const auto file = content.TachoFiles.find(fileId);
        if (file == content.TachoFiles.end()) {
            continue;
        }
        records.push_back({fileId, TRecordKind::rkData, file->second});
        // Certificates get no signature record, as they already carry their issuer's.
        if (fileId == 0xC100 || fileId == 0xC108) {
            continue;
        }
        // A signature taken from an image is preferred to a new one, so a copied card gives back
        // its original signatures even though its private key is not known here.
        const auto replay = content.ReplaySignatures.find(fileId);
        records.push_back({fileId, TRecordKind::rkSignature,
                           replay != content.ReplaySignatures.end()
                               ? replay->second
                               : signer.Sign(Sha1(file->second))});
    }
    if (!content.SecondGeneration()) {
        return records;
    }
    // Card_MA is not part of it, nor the files read only through secure messaging.
    for (std::uint16_t fileId :
         DownloadOrder(content.G2Files,
                       {0xC101, 0xC108, 0xC109, 0x0501, 0x0525, 0x0520, 0x050E, 0x0509, 0x0521,
                        0x050A},
                       {0xC100, 0x050B, 0x0540})) {
        const auto file = content.G2Files.find(fileId);
        if (file == content.G2Files.end()) {
            continue;
        }
        records.push_back({fileId, TRecordKind::rkG2Data, file->second});
        // The mask covers C101, C108 and C109 at once, the certificates that can appear in this
        // list.
        if ((fileId & 0xFF00) == 0xC100) {
            continue;
        }
        const auto replay = content.G2ReplaySignatures.find(fileId);
        if (replay != content.G2ReplaySignatures.end()) {
            records.push_back({fileId, TRecordKind::rkG2Signature, replay->second});
        } else if (content.G2Signer) {
            records.push_back(
                {fileId, TRecordKind::rkG2Signature, content.G2Signer->Sign(file->second)});
        }
    }
    return records;
}

} // namespace tachosim
