/*
 * Drives a simulated tachograph card with raw command bytes inside the test process and compares
 * status words, lengths and contents; the content generator, the card image format and the fault
 * rule parser are tested too. The usual path is options, GenerateCard with the shared key, a
 * TTachoCard on that content, then Process for each command. The card remembers the selected
 * application, the current file and the hash between commands, so the order of commands is part of
 * each test. The image tests send content through records and back and expect the recorded
 * signatures again.
 */
#include "TachoCard.h"
#include "CardContent.h"
#include "CardImage.h"
#include "VpcdConnector.h"

#include "support/SharedCardSigner.h"

#include <gtest/gtest.h>

#include <bit>

#include <optional>
#include <vector>

namespace tachosim {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Sets smaller counts than a full card needs, since a new card is generated for each scenario. The
// activity length still makes file 0504 long enough to need several reads.
TGeneratorOptions SmallDriver() {
    TGeneratorOptions options = DefaultGeneratorOptions(TCardKind::ckDriver);
    options.EventsPerType = 6;
    options.FaultsPerType = 12;
    options.ActivityLength = 600;
    options.Vehicles = 84;
    options.Places = 84;
    return options;
}

// The status word is the last two bytes, high byte first: an answer ending in 6A 82 gives 0x6A82.
// The answer must have at least two bytes, which RunSteps asserts before it calls this.
std::uint16_t Sw(const TBytes& response) {
    return static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
}

// dataLength counts the data without the two status bytes; left out, the length is not checked.
struct TStep {
    const char* apdu;
    std::uint16_t sw;
    std::optional<std::size_t> dataLength = std::nullopt;
};

// The rows fill this by position, so a new member belongs at the end with a default, or existing
// rows change their meaning.
struct TScenario {
    const char* name;
    std::vector<TStep> steps;
    std::vector<TFaultRule> faults = {};
    TOverrunAnswer overrun = TOverrunAnswer::oaWrongLength6700;
    bool hasTachographDF = true;
};

// Sends each step's command and checks the card's status word and data length.
void RunSteps(TTachoCard& card, const TScenario& scenario) {
    for (const TStep& step : scenario.steps) {
        const TBytes response = card.Process(ParseHexBytes(step.apdu));
        // A failed assertion leaves only this function, so the caller still goes on to the next
        // scenario.
        ASSERT_GE(response.size(), 2u);
        EXPECT_EQ(Sw(response), step.sw) << scenario.name << ": " << step.apdu;
        if (step.dataLength) {
            EXPECT_EQ(response.size() - 2, *step.dataLength) << scenario.name << ": " << step.apdu;
        }
    }
}

// The third byte says how to select: 04 takes an application by its six-byte name, 02 a file by
// its two-byte identifier.
const char* const SelectDF = "00 A4 04 0C 06 FF 54 41 43 48 4F";
const char* const Select0501 = "00 A4 02 0C 02 05 01";

// File 0501 has 10 bytes here, which explains the read bounds. Offset 9 with length 1 is the last
// byte. Offset 8 with length 5 passes the end and gives 6700, or 6C02 in the exact-length mode
// because 2 bytes are left. Offset 10, right at the end, gives 6700 in both modes, and offset 11
// gives 6B00. Selecting the application leaves no current file, so a read right after it gives
// 6986, and the master file's 0002 is then no longer found.
TEST(TachoCard, AnswersEachCommandAsTheRegulationSays) {
    // A hash survives signing and the selection of another file, but not a new selection of the
    // application. Parameters are judged before the hash: with none present, 9E 9B still gives
    // 6A86 and a wrong length 6700, not 6985. A fault rule strikes only its own file and command,
    // so with 0501/read and 0501/sign scripted, the hash between them succeeds. The update at
    // offset 2 fails because 4 more bytes would pass the end of a 4-byte file.
    const TScenario scenarios[] = {
        {"master file EFs before the application",
         {{"00 A4 02 0C 02 00 02", 0x9000},
          {"00 B0 00 00 19", 0x9000, 25},
          {"00 A4 02 0C 02 00 05", 0x9000},
          {"00 B0 00 00 08", 0x9000, 8},
          {"00 A4 02 0C 02 05 01", 0x6A82}}},
        {"application EFs after selecting the DF by name",
         {{SelectDF, 0x9000},
          {Select0501, 0x9000},
          {"00 B0 00 00 0A", 0x9000, 10},
          {"00 A4 02 0C 02 00 02", 0x6A82},
          {"00 A4 02 0C 02 12 34", 0x6A82}}},
        {"read without a current EF",
         {{"00 B0 00 00 01", 0x6986}, {SelectDF, 0x9000}, {"00 B0 00 00 01", 0x6986}}},
        {"read bounds",
         {{SelectDF, 0x9000},
          {Select0501, 0x9000},
          {"00 B0 00 09 01", 0x9000, 1},
          {"00 B0 00 08 05", 0x6700},
          {"00 B0 00 0A 01", 0x6700},
          {"00 B0 00 0B 01", 0x6B00},
          {"00 B0 00 00 00", 0x6700},
          {"00 B0 80 00 01", 0x6A86},
          {"00 B0 00 00", 0x6700}}},
        {"read past the end answers the exact length when asked to",
         {{SelectDF, 0x9000},
          {Select0501, 0x9000},
          {"00 B0 00 08 05", 0x6C02},
          {"00 B0 00 0A 01", 0x6700}},
         {},
         TOverrunAnswer::oaExactLength6Cxx},
        {"hash needs the application and a current EF",
         {{"80 2A 90 00", 0x6985},
          {SelectDF, 0x9000},
          {"80 2A 90 00", 0x6986},
          {Select0501, 0x9000},
          {"80 2A 90 00", 0x9000},
          {"80 2A 90 01", 0x6A86},
          {"80 2A 90 00 00", 0x6700}}},
        {"signature needs a hash, which selecting the DF deletes",
         {{SelectDF, 0x9000},
          {Select0501, 0x9000},
          {"00 2A 9E 9A 80", 0x6985},
          {"80 2A 90 00", 0x9000},
          {"00 2A 9E 9A 80", 0x9000, 128},
          {"00 2A 9E 9A 80", 0x9000, 128},
          {"00 A4 02 0C 02 05 20", 0x9000},
          {"00 2A 9E 9A 80", 0x9000, 128},
          {SelectDF, 0x9000},
          {"00 2A 9E 9A 80", 0x6985},
          {"00 2A 9E 9B 80", 0x6A86},
          {"00 2A 9E 9A 10", 0x6700}}},
        {"unknown class, instruction and parameters",
         {{"12 A4 02 0C 02 00 02", 0x6E00},
          {"00 99 00 00", 0x6D00},
          {"80 B0 00 00 01", 0x6D00},
          {"00 A4 01 0C 02 00 02", 0x6A86},
          {"00 A4 02 00 02 00 02", 0x6A86},
          {"00 A4 02 0C 02 00 02 00", 0x6700},
          {"00 A4 02 0C 03 00 02", 0x6700},
          {"00 A4 02 0C 00", 0x6700},
          {"00 A4", 0x6700}}},
        {"a card without the application",
         {{SelectDF, 0x6A82}, {"80 2A 90 00", 0x6985}},
         {},
         TOverrunAnswer::oaWrongLength6700,
         false},
        {"scripted faults by file and command",
         {{"00 A4 02 0C 02 00 05", 0x6A88},
          {SelectDF, 0x9000},
          {Select0501, 0x9000},
          {"00 B0 00 00 0A", 0x6581},
          {"80 2A 90 00", 0x9000},
          {"00 2A 9E 9A 80", 0x6400},
          {"00 A4 02 0C 02 05 20", 0x9000},
          {"00 B0 00 00 0A", 0x9000, 10}},
         {ParseFaultRule("0005:6A88"), ParseFaultRule("0501/read:6581"),
          ParseFaultRule("0501/sign:6400")}},
        {"only Card_Download may be updated",
         {{SelectDF, 0x9000},
          {"00 A4 02 0C 02 05 0E", 0x9000},
          {"00 D6 00 00 04 01 02 03 04", 0x9000},
          {"00 B0 00 00 04", 0x9000, 4},
          {"00 D6 00 02 04 01 02 03 04", 0x6700},
          {Select0501, 0x9000},
          {"00 D6 00 00 01 01", 0x6982}}},
    };
    for (const TScenario& scenario : scenarios) {
        // A new card for each scenario, so that no selection, hash, fault or updated byte carries
        // over.
        TCardContent content = GenerateCard(SmallDriver(), tal::testing::SharedCardSigner());
        // Only the flag changes; the application's files stay in the content. It has to be set
        // before the card is built from it.
        content.HasTachographDF = scenario.hasTachographDF;
        TTachoCard card(content, tal::testing::SharedCardSigner());
        card.SetOverrunAnswer(scenario.overrun);
        for (const TFaultRule& rule : scenario.faults) {
            card.AddFault(rule);
        }
        RunSteps(card, scenario);
    }
}

// The hash is taken before the reads and the signature after them, so this also shows that reading
// leaves the hash intact.
TEST(TachoCard, ReadsReturnTheFileBytesAndSignaturesVerify) {
    const TCardContent content = GenerateCard(SmallDriver(), tal::testing::SharedCardSigner());
    TTachoCard card(content, tal::testing::SharedCardSigner());
    card.Process(ParseHexBytes(SelectDF));
    card.Process(ParseHexBytes("00 A4 02 0C 02 05 04"));
    card.Process(ParseHexBytes("80 2A 90 00"));
    const TBytes& file = content.TachoFiles.at(0x0504);
    TBytes read;
    while (read.size() < file.size()) {
        // File 0504 has 600 + 4 = 604 bytes here, read as 253, 253 and 98.
        const std::size_t chunk = std::min<std::size_t>(253, file.size() - read.size());
        // The offset goes high byte first: 253 is 00 FD and 506 is 01 FA. It must stay below
        // 0x8000, as a first byte with its top bit set is not taken as part of an offset.
        TBytes apdu = {0x00, 0xB0, static_cast<std::uint8_t>(read.size() >> 8),
                       static_cast<std::uint8_t>(read.size() & 0xFF),
                       static_cast<std::uint8_t>(chunk)};
        TBytes response = card.Process(apdu);
        // Has to stop the test: a refused read adds no bytes, and the loop would never end.
        ASSERT_EQ(Sw(response), 0x9000);
        read.insert(read.end(), response.begin(), response.end() - 2);
    }
    EXPECT_EQ(read, file);
    TBytes signature = card.Process(ParseHexBytes("00 2A 9E 9A 80"));
    // Cuts off the status word behind the 128 signature bytes.
    signature.resize(128);
    EXPECT_TRUE(VerifySignature(tal::testing::SharedCardSigner().PublicKeyPem(), file, signature));
    // One changed bit must make the check fail, or the success above would prove nothing about the
    // data.
    TBytes other = file;
    other[0] ^= 1;
    EXPECT_FALSE(
        VerifySignature(tal::testing::SharedCardSigner().PublicKeyPem(), other, signature));
}

// A card whose key fails: "flip" answers the signature of the file named with one bit changed
// and 9000; the other files' signatures are as ever. Flip goes with /sign only.
TEST(TachoCard, AFlipRuleSpoilsOneFilesSignature) {
    const TCardContent content = GenerateCard(SmallDriver(), tal::testing::SharedCardSigner());
    // Selecting the application first drops an earlier hash, so the signature belongs to the file
    // named. The answer keeps its status word.
    const auto signatureOf = [&](TTachoCard& card, const char* select) {
        card.Process(ParseHexBytes(SelectDF));
        card.Process(ParseHexBytes(select));
        card.Process(ParseHexBytes("80 2A 90 00"));
        return card.Process(ParseHexBytes("00 2A 9E 9A 80"));
    };
    // Same content and same key, so the fault rule is the only difference between the two cards.
    TTachoCard plain(content, tal::testing::SharedCardSigner());
    TTachoCard spoilt(content, tal::testing::SharedCardSigner());
    spoilt.AddFault(ParseFaultRule("0504/sign:flip"));
    const TBytes good = signatureOf(plain, "00 A4 02 0C 02 05 04");
    const TBytes bad = signatureOf(spoilt, "00 A4 02 0C 02 05 04");
    ASSERT_EQ(bad.size(), good.size());
    EXPECT_EQ(Sw(bad), 0x9000);
    int differing = 0;
    // Leaves out the two status bytes; adding 2 on the left avoids an unsigned size wrapping below
    // zero. The exclusive or has a 1 for each differing bit: 5A against 5B gives 01, which counts
    // as one.
    for (std::size_t i = 0; i + 2 < good.size(); ++i) {
        differing += std::popcount(static_cast<unsigned>(good[i] ^ bad[i]));
    }
    EXPECT_EQ(differing, 1);
    EXPECT_EQ(signatureOf(spoilt, "00 A4 02 0C 02 05 20"),
              signatureOf(plain, "00 A4 02 0C 02 05 20"));
    EXPECT_THROW(ParseFaultRule("0504/read:flip"), std::invalid_argument);
    EXPECT_THROW(ParseFaultRule("0504:flip"), std::invalid_argument);
}

// Each size is checked as a fixed number or as a record size times a count plus a fixed part, so a
// changed record layout shows up here. The two rows of each kind differ in their counts, so a file
// that ignored its count would fail in one of them.
TEST(TachoCard, FileSizesFollowApplicationIdentification) {
    struct Case {
        TCardKind kind;
        int events, faults, activity, vehicles, places, calibrations;
    };
    const Case cases[] = {{TCardKind::ckDriver, 12, 24, 13776, 200, 112, 0},
                          {TCardKind::ckDriver, 6, 12, 5544, 84, 84, 0},
                          {TCardKind::ckWorkshop, 3, 6, 198, 4, 6, 88},
                          {TCardKind::ckWorkshop, 3, 6, 492, 8, 8, 255}};
    for (const Case& c : cases) {
        TGeneratorOptions options = DefaultGeneratorOptions(c.kind);
        options.EventsPerType = c.events;
        options.FaultsPerType = c.faults;
        options.ActivityLength = c.activity;
        options.Vehicles = c.vehicles;
        options.Places = c.places;
        options.Calibrations = c.calibrations;
        const TCardContent content = GenerateCard(options, tal::testing::SharedCardSigner());
        // The lookups use at(), which throws for a file that was not generated and so fails the
        // test.
        const auto& f = content.TachoFiles;
        const bool driver = c.kind == TCardKind::ckDriver;
        const std::string name = driver ? "driver" : "workshop";
        EXPECT_EQ(content.MasterFiles.at(0x0002).size(), 25u) << name;
        EXPECT_EQ(content.MasterFiles.at(0x0005).size(), 8u) << name;
        EXPECT_EQ(f.at(0x0501).size(), driver ? 10u : 11u) << name;
        EXPECT_EQ(f.at(0x0501)[0], driver ? 1 : 2) << name;
        EXPECT_EQ(f.at(0xC100).size(), 194u) << name;
        EXPECT_EQ(f.at(0xC108).size(), 194u) << name;
        EXPECT_EQ(f.at(0x0520).size(), driver ? 143u : 211u) << name;
        // For the first row this is 144 * 12 = 1728 bytes, followed by 48 * 24 = 1152, 13776 + 4 =
        // 13780, 31 * 200 + 2 = 6202 and 10 * 112 + 1 = 1121.
        EXPECT_EQ(f.at(0x0502).size(), static_cast<std::size_t>(144 * c.events)) << name;
        EXPECT_EQ(f.at(0x0503).size(), static_cast<std::size_t>(48 * c.faults)) << name;
        EXPECT_EQ(f.at(0x0504).size(), static_cast<std::size_t>(c.activity + 4)) << name;
        EXPECT_EQ(f.at(0x0505).size(), static_cast<std::size_t>(31 * c.vehicles + 2)) << name;
        EXPECT_EQ(f.at(0x0506).size(), static_cast<std::size_t>(10 * c.places + 1)) << name;
        EXPECT_EQ(f.at(0x0508).size(), 46u) << name;
        EXPECT_EQ(f.at(0x0522).size(), driver ? 280u : 10u) << name;
        // These files are looked up only for the kind of card that is expected to have them. With
        // 255 calibrations, file 050A comes to 105 * 255 + 3 = 26778 bytes.
        if (driver) {
            EXPECT_EQ(f.at(0x0521).size(), 53u);
            EXPECT_EQ(f.at(0x050E).size(), 4u);
        } else {
            EXPECT_EQ(f.at(0x050A).size(), static_cast<std::size_t>(105 * c.calibrations + 3));
            EXPECT_EQ(f.at(0x0509).size(), 2u);
        }
    }
}

TEST(TachoCard, GeneratedNamesAndNumberArePlausibleAndSeedStable) {
    TGeneratorOptions options = SmallDriver();
    options.Seed = 42;
    const TCardContent first = GenerateCard(options, tal::testing::SharedCardSigner());
    const TCardContent again = GenerateCard(options, tal::testing::SharedCardSigner());
    // Only the identification file is compared, so the test does not promise that whole cards are
    // equal for equal seeds.
    EXPECT_EQ(first.TachoFiles.at(0x0520), again.TachoFiles.at(0x0520));
    const TBytes& identification = first.TachoFiles.at(0x0520);
    // The card number is bytes 1 to 16 of the file; the end iterator at 17 is exclusive.
    const std::string cardNumber(identification.begin() + 1, identification.begin() + 17);
    EXPECT_EQ(cardNumber.size(), 16u);
    EXPECT_EQ(cardNumber.find_first_not_of("F0123456789"), std::string::npos) << cardNumber;
    EXPECT_EQ(identification[65], 0x01) << "code page of the surname";
    EXPECT_NE(identification[66], ' ') << "a surname is there";
    // Another seed must change the file, or the equality above would also hold for a generator
    // that ignored the seed.
    options.Seed = 43;
    EXPECT_NE(GenerateCard(options, tal::testing::SharedCardSigner()).TachoFiles.at(0x0520),
              identification);
}

// 256 is one more than a byte can hold, and negative counts are refused as well. Zero is valid for
// events and leaves file 0502 empty, but a workshop card needs at least one calibration.
TEST(TachoCard, RejectsCountsOutsideTheirFields) {
    TGeneratorOptions options = SmallDriver();
    options.EventsPerType = 256;
    EXPECT_THROW(GenerateCard(options, tal::testing::SharedCardSigner()), std::invalid_argument);
    options.EventsPerType = 0;
    EXPECT_TRUE(
        GenerateCard(options, tal::testing::SharedCardSigner()).TachoFiles.at(0x0502).empty());
    options.EventsPerType = -1;
    EXPECT_THROW(GenerateCard(options, tal::testing::SharedCardSigner()), std::invalid_argument);
    // Replaces all options, so the bad event count above cannot be what makes the last check
    // throw.
    options = DefaultGeneratorOptions(TCardKind::ckWorkshop);
    options.Calibrations = 0;
    EXPECT_THROW(GenerateCard(options, tal::testing::SharedCardSigner()), std::invalid_argument);
}

TEST(CardImage, RoundTripsAndRejectsTruncatedOrForeignRecords) {
    // The last record is empty on purpose: a value of no bytes must survive the round trip, and
    // the truncation below then hits its header.
    const std::vector<TImageRecord> records = {
        {0x0002, TRecordKind::rkData, TBytes(25, 7)},
        {0x0501, TRecordKind::rkData, TBytes{1, 0, 0, 12}},
        {0x0501, TRecordKind::rkSignature, TBytes(128, 9)},
        {0x0507, TRecordKind::rkData, TBytes{}},
    };
    const TBytes image = SerializeCardImage(records);
    // Each record has a 5-byte header: identifier in two bytes, kind in one, length in two. Four
    // headers and the values make 20 + 25 + 4 + 128 = 177 bytes.
    EXPECT_EQ(image.size(), 4 * 5 + 25 + 4 + 128u);
    EXPECT_EQ(TBytes(image.begin(), image.begin() + 5), (TBytes{0x00, 0x02, 0x00, 0x00, 0x19}));
    EXPECT_EQ(ParseCardImage(image), records);

    // Three kinds of cut: one byte missing from the last record's header, only 3 bytes of the
    // first header, and 20 bytes, which hold the first header but just 15 of its 25 value bytes.
    const TBytes truncated(image.begin(), image.end() - 1);
    EXPECT_THROW(ParseCardImage(truncated), std::runtime_error);
    EXPECT_THROW(ParseCardImage(TBytes(image.begin(), image.begin() + 3)), std::runtime_error);
    EXPECT_THROW(ParseCardImage(TBytes(image.begin(), image.begin() + 20)), std::runtime_error);
    TBytes gen2 = image;
    // Index 2 is the kind byte of the first record. 2 is read as second-generation data, while 4
    // is refused.
    gen2[2] = 0x02;
    EXPECT_EQ(ParseCardImage(gen2)[0].Kind, TRecordKind::rkG2Data);
    TBytes foreign = image;
    foreign[2] = 0x04;
    EXPECT_THROW(ParseCardImage(foreign), std::runtime_error);
    // No bytes at all is a valid image with no records.
    EXPECT_TRUE(ParseCardImage(TBytes{}).empty());
}

// The loaded card must answer with the very signature bytes recorded in the image; one that merely
// verified would not pass.
TEST(CardImage, LoadedContentReplaysTheImageSignatures) {
    const TCardContent generated = GenerateCard(SmallDriver(), tal::testing::SharedCardSigner());
    const std::vector<TImageRecord> image =
        ImageOfCard(generated, tal::testing::SharedCardSigner());
    const TCardContent loaded = ContentFromImage(image, true);
    EXPECT_EQ(loaded.MasterFiles, generated.MasterFiles);
    TTachoCard card(loaded, tal::testing::SharedCardSigner());
    card.Process(ParseHexBytes(SelectDF));
    card.Process(ParseHexBytes("00 A4 02 0C 02 05 20"));
    card.Process(ParseHexBytes("80 2A 90 00"));
    TBytes signature = card.Process(ParseHexBytes("00 2A 9E 9A 80"));
    signature.resize(128);
    // Both identifier and kind have to match, since an image can hold a data record and a
    // signature record for the same file.
    const auto record = std::find_if(image.begin(), image.end(), [](const TImageRecord& r) {
        return r.FileId == 0x0520 && r.Kind == TRecordKind::rkSignature;
    });
    ASSERT_NE(record, image.end());
    EXPECT_EQ(signature, record->Value);
    EXPECT_THROW(ContentFromImage({image[0]}, true), std::runtime_error) << "no EF 0501";
}

// Only the driver card gets small counts. The workshop card keeps the defaults, on which the
// calibration test relies for a file longer than 0x7FFF bytes. The counts are given by position,
// so their order must follow the members of G2.
TGeneratorOptions SmallSecondGeneration(TCardKind kind) {
    TGeneratorOptions options = DefaultGeneratorOptions(kind);
    options.Generation = TCardGeneration::cgSecondV2;
    options.G2 = DefaultG2Counts(kind, TCardGeneration::cgSecondV2);
    if (kind == TCardKind::ckDriver) {
        options.G2 = {2, 2, 600, 4, 4, 0, 4, 4, 4, 4, 4, 4, 100};
    }
    return options;
}

const char* const SelectG2 = "00 A4 04 0C 06 FF 53 4D 52 44 54";

// A first parameter with its top bit set names a file by a short identifier in the low five bits,
// leaving the second parameter as the offset: 81 is identifier 1, 9F is 31. Such a read also makes
// the file current, which is why 00 B0 00 10 01 then gets the last of its 17 bytes. Identifier 0
// (80) and a stray middle bit (A1) give 6A86, an identifier without a file 6A82.
TEST(TachoCard, AnswersTheSecondApplicationsCommands) {
    // A hash survives a further read, and the signature has 64 bytes. Asking for 40 or 00 delivers
    // it, 20 gives 6C40 with the right length in the second byte, and 41 gives 6700. In the fault
    // rows the G2 prefix leaves file 0501 of the first application readable, and the rule for
    // signing 0502 does not touch its read or hash.
    const TScenario scenarios[] = {
        {"short EF identifiers select and read in the second application only",
         {{"00 B0 81 00 01", 0x6A86},
          {SelectDF, 0x9000},
          {"00 B0 81 00 01", 0x6A86},
          {SelectG2, 0x9000},
          {"00 B0 81 00 11", 0x9000, 17},
          {"00 B0 81 00 12", 0x6700},
          {"00 B0 00 10 01", 0x9000, 1},
          {"00 B0 80 00 01", 0x6A86},
          {"00 B0 A1 00 01", 0x6A86},
          {"00 B0 9F 00 01", 0x6A82},
          {"00 B0 8B 00 01", 0x6A82},
          {"00 B0 9E 00 01", 0x6982},
          {"00 B0 96 00 0A", 0x9000, 10},
          {"00 A4 02 0C 02 C1 01", 0x9000},
          {"00 B0 00 00 CC", 0x9000, 204},
          {"00 B0 00 00 00", 0x6700}}},
        {"hash after a read by short identifier, ECDSA signatures of the key's length",
         {{SelectG2, 0x9000},
          {"00 2A 9E 9A 40", 0x6985},
          {"00 B0 8C 00 10", 0x9000, 16},
          {"80 2A 90 00", 0x9000},
          {"00 B0 00 10 10", 0x9000, 16},
          {"00 2A 9E 9A 40", 0x9000, 64},
          {"00 2A 9E 9A 00", 0x9000, 64},
          {"00 2A 9E 9A 20", 0x6C40},
          {"00 2A 9E 9A 41", 0x6700},
          {SelectG2, 0x9000},
          {"00 2A 9E 9A 40", 0x6985}}},
        {"faults by application",
         {{SelectDF, 0x9000},
          {Select0501, 0x9000},
          {"00 B0 00 00 0A", 0x9000, 10},
          {SelectG2, 0x9000},
          {"00 B0 81 00 11", 0x6581},
          {"00 B0 8C 00 10", 0x9000, 16},
          {"80 2A 90 00", 0x9000},
          {"00 2A 9E 9A 40", 0x6985}},
         {ParseFaultRule("G2:0501/read:6581"), ParseFaultRule("g2:0502/sign:6985")}},
    };
    for (const TScenario& scenario : scenarios) {
        // Only steps and faults are used in this test; a row that set overrun or hasTachographDF
        // would need them applied here as well.
        TTachoCard card(GenerateCard(SmallSecondGeneration(TCardKind::ckDriver),
                                     tal::testing::SharedCardSigner()),
                        tal::testing::SharedCardSigner());
        for (const TFaultRule& rule : scenario.faults) {
            card.AddFault(rule);
        }
        RunSteps(card, scenario);
    }
}

TEST(TachoCard, TheOddReadReachesPast7FFFInAWorkshopCardsCalibration) {
    TTachoCard card(GenerateCard(SmallSecondGeneration(TCardKind::ckWorkshop),
                                 tal::testing::SharedCardSigner()),
                    tal::testing::SharedCardSigner());
    // Refers to the card's own content, so the card has to outlive it.
    const TBytes& calibration = card.Content().G2Files.at(0x050A);
    // 45394 is 0xB152, so the last byte lies at offset 0xB151, beyond what a plain read can
    // address.
    ASSERT_EQ(calibration.size(), 45394u);
    card.Process(ParseHexBytes(SelectG2));
    // Reads one byte only to make the calibration file current; the commands below carry an offset
    // but no file.
    EXPECT_EQ(Sw(card.Process(ParseHexBytes("00 B0 8A 00 01"))), 0x9000);
    struct Case {
        const char* apdu;
        std::uint16_t sw;
        std::size_t offset;
        TBytes header;
        std::size_t count;
    };
    // The offset follows 54 02, and the last byte is the length wanted for the whole answer,
    // including its 53 header. 00 means 256: three header bytes, as a length above 127 needs the
    // extra 81, and 253 of data. 12 means 18: two header bytes and 16 of data. At B151 just one
    // byte is left, so the answer is shorter than asked. Offset B152 equals the file size and
    // gives 6B00, and a length of 1 has no room for the header.
    const Case cases[] = {
        {"00 B1 00 00 04 54 02 80 00 00", 0x9000, 0x8000, {0x53, 0x81, 0xFD}, 253},
        {"00 B1 00 00 04 54 02 B1 51 03", 0x9000, 0xB151, {0x53, 0x01}, 1},
        {"00 B1 00 00 04 54 02 00 10 12", 0x9000, 0x10, {0x53, 0x10}, 16},
        {"00 B1 00 00 04 54 02 B1 52 03", 0x6B00, 0, {}, 0},
        {"00 B1 00 00 04 54 02 00 00 01", 0x6700, 0, {}, 0},
        {"00 B1 00 01 04 54 02 00 00 10", 0x6A86, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apdu);
        TBytes response = card.Process(ParseHexBytes(c.apdu));
        ASSERT_EQ(Sw(response), c.sw);
        // Refused commands carry no data, and the offsets in their rows only fill the field.
        if (c.sw != 0x9000) {
            continue;
        }
        response.resize(response.size() - 2);
        TBytes expected = c.header;
        // The expected data comes straight from the file at the same offset, so a read that was
        // off by a byte would be caught as well as a wrong length.
        const auto begin = calibration.begin() + static_cast<std::ptrdiff_t>(c.offset);
        expected.insert(expected.end(), begin, begin + static_cast<std::ptrdiff_t>(c.count));
        EXPECT_EQ(response, expected);
    }
}

// File 0505 exists in both applications, so this also checks that loading keeps them apart.
TEST(CardImage, ASecondGenerationImageLoadsBothApplicationsAndReplaysTheirSignatures) {
    const TCardContent generated =
        GenerateCard(SmallSecondGeneration(TCardKind::ckDriver), tal::testing::SharedCardSigner());
    const std::vector<TImageRecord> image =
        ImageOfCard(generated, tal::testing::SharedCardSigner());
    const TCardContent loaded = ContentFromImage(image, true);
    EXPECT_TRUE(loaded.SecondGeneration());
    EXPECT_EQ(loaded.G2Files.at(0x0505), generated.G2Files.at(0x0505));
    TTachoCard card(loaded, tal::testing::SharedCardSigner());
    card.Process(ParseHexBytes(SelectG2));
    card.Process(ParseHexBytes("00 B0 8F 00 01")); // 0505
    card.Process(ParseHexBytes("80 2A 90 00"));
    TBytes signature = card.Process(ParseHexBytes("00 2A 9E 9A 40"));
    // Checked before the resize below cuts the status word off.
    ASSERT_EQ(Sw(signature), 0x9000);
    signature.resize(64);
    const auto record = std::find_if(image.begin(), image.end(), [](const TImageRecord& r) {
        // The kind is what separates this record from the first application's signature for the
        // same identifier.
        return r.FileId == 0x0505 && r.Kind == TRecordKind::rkG2Signature;
    });
    ASSERT_NE(record, image.end());
    EXPECT_EQ(signature, record->Value);
}

// A rule is an optional G1: or G2:, four hex digits for the file, an optional slash and command, a
// colon and four hex digits for the status word. Without a command or prefix it applies to any,
// and hex digits may be in either case.
TEST(FaultRules, ParseFileCommandAndStatusWord) {
    const TFaultRule any = ParseFaultRule("0502:6A82");
    EXPECT_EQ(any.FileId, 0x0502);
    EXPECT_EQ(any.Command, TCardCommand::ccAny);
    EXPECT_EQ(any.StatusWord, 0x6A82);
    const TFaultRule read = ParseFaultRule("c100/read:6581");
    EXPECT_EQ(read.FileId, 0xC100);
    EXPECT_EQ(read.Command, TCardCommand::ccRead);
    EXPECT_EQ(read.Application, TFaultApplication::faAny);
    EXPECT_EQ(ParseFaultRule("G2:0502:6A82").Application, TFaultApplication::faSecond);
    EXPECT_EQ(ParseFaultRule("G1:0502/hash:6A82").Application, TFaultApplication::faFirst);
    // Each text breaks one part: no status word, too few digits in the file or the status word, an
    // unknown command, a digit that is not hex, nothing at all, an unknown application, and a
    // prefix with no rule behind it.
    for (const char* bad : {"0502", "502:6A82", "0502:6A8", "0502/write:6A82", "zz02:6A82", "",
                            "G3:0502:6A82", "G2:"}) {
        EXPECT_THROW(ParseFaultRule(bad), std::invalid_argument) << bad;
    }
}

} // namespace
} // namespace tachosim
