// The emulator on the real smart-card service: pcscd with the vpcd virtual readers.
#include "CardContent.h"
#include "CardImage.h"
#include "support/EmulatedCard.h"
#include "support/ImageRecords.h"
#include "support/MinimalCardClient.h"
#include "support/PcscdProcess.h"
#include "support/ReaderWait.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tal::testing {
namespace {

using tachosim::TCardContent;
using tachosim::TImageRecord;
using tachosim::TRecordKind;
using TBytes = std::vector<std::uint8_t>;

class CardEmulator : public ::testing::Test {
protected:
    // Starts the service once for all tests of the suite. Each test puts in its own card, so they
    // share the process but no card.
    static void SetUpTestSuite() { FPcscd = std::make_unique<TPcscdProcess>(); }
    // Ends the service here instead of leaving it to the destruction of statics at program exit.
    static void TearDownTestSuite() { FPcscd.reset(); }
    static std::unique_ptr<TPcscdProcess> FPcscd;
};
std::unique_ptr<TPcscdProcess> CardEmulator::FPcscd;

TBytes Apdu(std::initializer_list<std::uint8_t> bytes) {
    return TBytes(bytes);
}

// The file id goes high byte first after its length byte: 0x0501 becomes 02 05 01.
TBytes SelectFile(std::uint16_t fileId) {
    return {0x00,
            0xA4,
            0x02,
            0x0C,
            0x02,
            static_cast<std::uint8_t>(fileId >> 8),
            static_cast<std::uint8_t>(fileId & 0xFF)};
}

// The download procedure's command sequence, written independently of the product: EF ICC and
// EF IC from the master file, the application by name, identification from EF 0501, the
// certificates, then each file selected, hashed, read in chunks of at most 253 bytes and signed.
class TSequenceDownload {
public:
    explicit TSequenceDownload(TMinimalCardClient& client) : FClient(client) {}

    // The order matters. The application must be selected before file 0501 can be, and 0501 must
    // be read before the other files, because their lengths are worked out from the counts in it.
    std::vector<TImageRecord> Run() {
        ReadFile(0x0002, 25, false);
        ReadFile(0x0005, 8, false);
        Expect(FClient.Transmit(
                   Apdu({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F})),
               "select DF");
        Expect(FClient.Transmit(SelectFile(0x0501)), "select 0501");
        // Ten bytes reach up to index 9, the last one used below.
        const TBytes identification = Data(FClient.Transmit(Apdu({0x00, 0xB0, 0x00, 0x00, 0x0A})));
        // at() throws if the answer held no data, which stops the run before the plain indexing
        // below could go past the end.
        const int type = identification.at(0);
        const int events = identification[3];
        const int faults = identification[4];
        // Two bytes, high one first: 0x35 and 0xD0 give 13776, the activity length of the first
        // case in the test below.
        const int activity = identification[5] << 8 | identification[6];
        const int vehicles = identification[7] << 8 | identification[8];
        const int places = identification[9];
        ReadFile(0xC108, 194, false);
        ReadFile(0xC100, 194, false);
        // Type 1 alone counts as a driver card. Any other value takes the second set of lengths
        // and leaves out files 050E and 0521.
        const bool driver = type == 1;
        ReadFile(0x0501, driver ? 10 : 11, true);
        ReadFile(0x0520, driver ? 143 : 211, true);
        if (driver) {
            ReadFile(0x050E, 4, true);
            ReadFile(0x0521, 53, true);
        }
        // With 12 events this is 1728 bytes, read as six chunks of 253 and one of 210.
        ReadFile(0x0502, 144 * events, true);
        ReadFile(0x0503, 48 * faults, true);
        // The length stored on the card leaves out four bytes of the file, so 13776 means reading
        // 13780.
        ReadFile(0x0504, activity + 4, true);
        // 200 vehicles give 31 * 200 + 2 = 6202 bytes. The places below follow the same pattern
        // with one extra byte: 112 give 1121.
        ReadFile(0x0505, 31 * vehicles + 2, true);
        ReadFile(0x0506, 10 * places + 1, true);
        ReadFile(0x0508, 46, true);
        ReadFile(0x0522, driver ? 280 : 10, true);
        return FRecords;
    }

private:
    // Cuts off the two status bytes. It uses EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    static TBytes Data(const TBytes& response) {
        EXPECT_EQ(TMinimalCardClient::StatusWord(response), 0x9000);
        return TBytes(response.begin(), response.end() - 2);
    }
    // ASSERT leaves only this function, not the caller, so after a failure the sequence goes on
    // and may report more.
    static void Expect(const TBytes& response, const char* what) {
        ASSERT_EQ(TMinimalCardClient::StatusWord(response), 0x9000) << what;
    }
    void ReadFile(std::uint16_t fileId, int length, bool signedFile) {
        Expect(FClient.Transmit(SelectFile(fileId)), "select");
        // The hash command names no file: it works on the one just selected. It therefore comes
        // after the select and before the signature that builds on it.
        if (signedFile) {
            Expect(FClient.Transmit(Apdu({0x80, 0x2A, 0x90, 0x00})), "hash");
        }
        TBytes content;
        while (static_cast<int>(content.size()) < length) {
            // The offset travels in two bytes. The third chunk of a long file starts at 506, which
            // is sent as 01 and FA.
            const int chunk = std::min(253, length - static_cast<int>(content.size()));
            const TBytes part =
                Data(FClient.Transmit({0x00, 0xB0, static_cast<std::uint8_t>(content.size() >> 8),
                                       static_cast<std::uint8_t>(content.size() & 0xFF),
                                       static_cast<std::uint8_t>(chunk)}));
            content.insert(content.end(), part.begin(), part.end());
        }
        // Data first, its signature directly after. The checks rely on this when they take the
        // record before a signature as the signed data.
        FRecords.push_back({fileId, TRecordKind::rkData, content});
        if (signedFile) {
            // The last byte, 0x80, asks for a signature of 128 bytes.
            TBytes signature = Data(FClient.Transmit(Apdu({0x00, 0x2A, 0x9E, 0x9A, 0x80})));
            FRecords.push_back({fileId, TRecordKind::rkSignature, signature});
        }
    }

    TMinimalCardClient& FClient;
    std::vector<TImageRecord> FRecords;
};

// Looks among the master files first and then in the application. at() throws for an id found in
// neither, so a wrong id cannot pass as an empty file.
const TBytes& FileOf(const TCardContent& content, std::uint16_t fileId) {
    const auto master = content.MasterFiles.find(fileId);
    return master != content.MasterFiles.end() ? master->second : content.TachoFiles.at(fileId);
}

TEST_F(CardEmulator, SyntheticCardsAnswerTheWholeDownloadSequence) {
    struct Case {
        tachosim::TCardKind kind;
        std::uint32_t seed;
        int events, faults, activity, vehicles, places;
        int reader;
    };
    // Two cards of each kind with different sizes, one in each reader. The expected lengths come
    // back through file 0501, so the download has to follow the card and cannot rely on fixed
    // sizes.
    const Case cases[] = {
        {tachosim::TCardKind::ckDriver, 1, 12, 24, 13776, 200, 112, 0},
        {tachosim::TCardKind::ckDriver, 2, 6, 12, 5544, 84, 84, 1},
        {tachosim::TCardKind::ckWorkshop, 3, 3, 6, 198, 4, 6, 0},
        {tachosim::TCardKind::ckWorkshop, 4, 3, 6, 492, 8, 8, 1},
    };
    for (const Case& c : cases) {
        tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(c.kind);
        options.Seed = c.seed;
        options.EventsPerType = c.events;
        options.FaultsPerType = c.faults;
        options.ActivityLength = c.activity;
        options.Vehicles = c.vehicles;
        options.Places = c.places;
        TEmulatedCardSetup setup;
        setup.Reader = c.reader;
        TEmulatedCard card(
            [&](const tachosim::TCardSigner& signer) {
                // Generated with the signer the card hands in, so the card's public key also fits
                // its signatures.
                return tachosim::GenerateCard(options, signer);
            },
            setup);
        // Declared after the card, so the client goes first and the card is still in the reader
        // while it does.
        TMinimalCardClient client(card.ReaderName());
        const std::vector<TImageRecord> records = TSequenceDownload(client).Run();
        const std::string pem = card.Signer().PublicKeyPem();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const TImageRecord& record = records[i];
            if (record.Kind == TRecordKind::rkData) {
                EXPECT_EQ(record.Value, FileOf(card.Card().Content(), record.FileId))
                    << "seed " << c.seed << " file " << std::hex << record.FileId;
            } else {
                // i - 1 is valid because the first record is data and each signature directly
                // follows the data it belongs to.
                EXPECT_TRUE(tachosim::VerifySignature(pem, records[i - 1].Value, record.Value))
                    << "seed " << c.seed << " signature of " << std::hex << record.FileId;
            }
        }
    }
}

TEST_F(CardEmulator, CardLoadedFromAnImageReproducesEachRecordByteForByte) {
    // An image in the order real downloads use, with a file this sequence does not read (0507).
    tachosim::TCardSigner imageSigner;
    tachosim::TGeneratorOptions options =
        tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
    options.Seed = 11;
    const std::vector<TImageRecord> image =
        tachosim::ImageOfCard(tachosim::GenerateCard(options, imageSigner), imageSigner);
    const std::string path = ::testing::TempDir() + "emulated-card.ddd";
    tachosim::WriteBinaryFile(path, tachosim::SerializeCardImage(image));

    // The signer offered here is not used: the content comes entirely from the image file, which
    // was made with a signer of its own.
    TEmulatedCard card([&](const tachosim::TCardSigner&) {
        return tachosim::ContentFromImage(tachosim::ParseCardImage(tachosim::ReadBinaryFile(path)),
                                          true);
    });
    TMinimalCardClient client(card.ReaderName());
    const std::vector<TImageRecord> downloaded = TSequenceDownload(client).Run();
    // An empty download would leave the comparison below with nothing to compare.
    ASSERT_FALSE(downloaded.empty());
    ExpectRecordsOf(image, downloaded);
}

TEST_F(CardEmulator, ScriptedFaultsReachThePcscClient) {
    TEmulatedCardSetup setup;
    // Names file 0502, the read command and the status word to answer with, which comes back at
    // the end of this test.
    setup.Faults = {tachosim::ParseFaultRule("0502/read:6581")};
    setup.Overrun = tachosim::TOverrunAnswer::oaExactLength6Cxx;
    TEmulatedCard card(
        [](const tachosim::TCardSigner& signer) {
            tachosim::TCardContent content = tachosim::GenerateCard(
                tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver), signer);
            // Changed after generation, so the card keeps the layout of a driver card while its
            // first identification byte says 3.
            tachosim::SetCardType(content, 3);
            return content;
        },
        setup);
    TMinimalCardClient client(card.ReaderName());
    client.Transmit(Apdu({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F}));
    client.Transmit(SelectFile(0x0501));
    const TBytes identification = client.Transmit(Apdu({0x00, 0xB0, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(identification.at(0), 3) << "card type as scripted";
    // Reads 5 bytes from offset 8 of a file of 10. Only 2 are left, so with the answer style
    // chosen above the card replies 6C and that number.
    EXPECT_EQ(TMinimalCardClient::StatusWord(client.Transmit(Apdu({0x00, 0xB0, 0x00, 0x08, 0x05}))),
              0x6C02);
    client.Transmit(SelectFile(0x0502));
    EXPECT_EQ(TMinimalCardClient::StatusWord(client.Transmit(Apdu({0x00, 0xB0, 0x00, 0x00, 0x10}))),
              0x6581);
}

TEST_F(CardEmulator, RemovalAfterNCommandsIsACardRemovalForPcscd) {
    TEmulatedCardSetup setup;
    // The same number as the loop below sends, so all three commands are still answered and the
    // card is gone afterwards.
    setup.Connector.RemoveAfterCommands = 3;
    TEmulatedCard card(
        [](const tachosim::TCardSigner& signer) {
            return tachosim::GenerateCard(
                tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckWorkshop), signer);
        },
        setup);
    TMinimalCardClient client(card.ReaderName());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TMinimalCardClient::StatusWord(client.Transmit(SelectFile(0x0002))), 0x9000);
    }
    EXPECT_EQ(card.WaitForEnd(), tachosim::TServeEnd::seRemovedAfterCommands);
    // The emulator having ended does not mean that pcscd has noticed. Without this wait the next
    // command could meet a reader still thought to hold the card.
    EXPECT_TRUE(WaitForReaderState(card.ReaderName(), TCardPresence::cpAbsent, 10000));
    try {
        client.Transmit(SelectFile(0x0002));
        ADD_FAILURE() << "a removed card answered";
    } catch (const EPcscCallFailed& e) {
        // Which of these codes arrives depends on how the service sees the loss at that moment, so
        // each of them counts as a removal.
        EXPECT_TRUE(e.Code == SCARD_W_REMOVED_CARD || e.Code == SCARD_E_NO_SMARTCARD ||
                    e.Code == SCARD_W_RESET_CARD)
            << e.what();
    }
}

// The command-line front with a plain PC/SC client from outside the project (pcsc-tools).
std::string RunAndCapture(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    ::pclose(pipe);
    return output;
}

TEST_F(CardEmulator, CommandLineCardAnswersScriptorAndItsSignatureVerifies) {
    // "command -v" prints the program's path if it is found and nothing otherwise, so empty output
    // means it is not installed.
    if (RunAndCapture("command -v scriptor").empty()) {
        GTEST_SKIP() << "scriptor (pcsc-tools) is not installed";
    }
    const std::string directory = ::testing::TempDir();
    const std::string publicKey = directory + "sim-public.pem";
    const std::string imagePath = directory + "sim-card.ddd";
    const pid_t simulator = ::fork();
    ASSERT_GE(simulator, 0);
    // The child becomes the simulator. If that fails, _exit ends it at once, without running the
    // exit handlers it copied from the test process.
    if (simulator == 0) {
        ::execl(TACHO_CARD_SIM, TACHO_CARD_SIM, "--reader", "1", "--generate", "driver", "--seed",
                "5", "--public-key", publicKey.c_str(), "--write-image", imagePath.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The simulator starts on its own time. Only when the card shows in the reader can scriptor
    // connect to it.
    ASSERT_TRUE(WaitForReaderState(VirtualReaderNames[1], TCardPresence::cpPresent, 15000));

    const std::string script = directory + "scriptor-commands.txt";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before scriptor opens it.
    std::ofstream(script) << "00 A4 02 0C 02 00 02\n"
                             "00 B0 00 00 19\n"
                             "00 A4 04 0C 06 FF 54 41 43 48 4F\n"
                             "00 A4 02 0C 02 05 01\n"
                             "80 2A 90 00\n"
                             "00 B0 00 08 05\n"
                             "00 2A 9E 9A 80\n";
    // The reader name contains spaces and needs the quotes. Error output is merged in so that the
    // check on the number of answers can show it.
    const std::string output = RunAndCapture("scriptor -r '" + std::string(VirtualReaderNames[1]) +
                                             "' " + script + " 2>&1");
    ::kill(simulator, SIGTERM);
    int status = 0;
    ::waitpid(simulator, &status, 0);
    // WIFEXITED is false for a process killed by the signal, so this demands that the simulator
    // handles SIGTERM and returns 0 by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the simulator ends cleanly";
    EXPECT_TRUE(WaitForReaderState(VirtualReaderNames[1], TCardPresence::cpAbsent, 10000));

    // scriptor prints each answer after "< " as hex bytes, possibly over several lines.
    // The answer ends on the line that carries scriptor's ": <meaning>".
    std::vector<TBytes> answers;
    std::istringstream lines(output);
    std::string line;
    bool inAnswer = false;
    while (std::getline(lines, line)) {
        // A line such as "< 90 00 : Normal processing." opens a new answer and, after the prefix
        // is cut, yields the bytes 90 and 00.
        if (line.rfind("< ", 0) == 0) {
            answers.emplace_back();
            line = line.substr(2);
            inAnswer = true;
        } else if (!inAnswer) {
            // Outside an answer everything else scriptor prints, such as the echoed commands, is
            // passed over.
            continue;
        }
        // Without a colon the answer goes on, and the next line is added to the same entry even
        // though it lacks the prefix.
        inAnswer = line.find(':') == std::string::npos;
        std::istringstream bytes(line.substr(0, line.find(':')));
        std::string hex;
        while (bytes >> hex) {
            answers.back().push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        }
    }
    // One answer for each command of the script, so the indexes below follow its lines: 1 is the
    // first read, 5 the read past the end, 6 the signature.
    ASSERT_EQ(answers.size(), 7u) << output;
    const std::vector<TImageRecord> image =
        tachosim::ParseCardImage(tachosim::ReadBinaryFile(imagePath));
    const TBytes& icc = image.at(0).Value;
    EXPECT_EQ(answers[1], [&] {
        TBytes expected = icc;
        expected.push_back(0x90);
        expected.push_back(0x00);
        return expected;
    }()) << "EF ICC read through scriptor";
    // The same read gives 6C02 in the scripted test above, where the overrun answer is set. Here
    // the simulator runs with its default.
    EXPECT_EQ(answers[5], (TBytes{0x67, 0x00})) << "READ BINARY across the end of EF 0501";
    // 128 signature bytes and the two status bytes.
    ASSERT_EQ(answers[6].size(), 130u);
    const TBytes signature(answers[6].begin(), answers[6].end() - 2);
    // The kind is checked as well as the id, because a signature record carries the same file id
    // as its data.
    const auto appIdentification =
        std::find_if(image.begin(), image.end(), [](const TImageRecord& r) {
            return r.FileId == 0x0501 && r.Kind == TRecordKind::rkData;
        });
    ASSERT_NE(appIdentification, image.end());
    std::ifstream pemFile(publicKey);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string pem((std::istreambuf_iterator<char>(pemFile)),
                          std::istreambuf_iterator<char>());
    // The script hashed file 0501 before reading from it, so the signature has to cover the whole
    // file and not just the part that was asked for.
    EXPECT_TRUE(tachosim::VerifySignature(pem, appIdentification->Value, signature));
}

} // namespace
} // namespace tal::testing
