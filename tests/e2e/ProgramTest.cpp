// The whole program: taljscard started as a process, pcscd with the virtual readers, the card
// emulator, and a page-like client over HTTP that logs in and polls as a web page does.
#include "CardContent.h"
#include "CardImage.h"
#include "core/Text.h"
#include "pageclient/HttplibExchange.h"
#include "pageclient/SessionClient.h"
#include "support/ChildProcess.h"
#include "support/EmulatedCard.h"
#include "support/FatKey.h"
#include "support/ImageRecords.h"
#include "support/PcscTestSuite.h"
#include "support/RawHttp.h"
#include "support/TakenPort.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tal::testing {
namespace {

namespace fs = std::filesystem;
using page::HttplibExchange;
using page::TSessionClient;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TProgram {
public:
    TProgram(const fs::path& folder, int port, const std::vector<std::string>& more = {})
        : FPort(port), FChild(folder, Arguments(folder, port, more)) {}
    bool WaitUntilServing() { return page::WaitUntilServing("127.0.0.1", FPort); }
    int Quit() { return FChild.Stop(); }

private:
    static std::vector<std::string> Arguments(const fs::path& folder, int port,
                                              const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {TALJSCARD, "--headless",
                                              "--port",  std::to_string(port),
                                              "--log",   (folder / "Logfile.log").string(),
                                              "--store", (folder / "test.json").string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    int FPort;
    TChildProcess FChild;
};

// A port for this run's programs, below the range the system hands out to outgoing connections
// (32768 and up), where a client's socket could hold it at the wrong moment.
int PortFor(int offset) {
    return 20000 + (::getpid() * 10 + offset) % 12000;
}

fs::path FreshFolder(const std::string& name) {
    const fs::path folder =
        fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A driver card's download image, as the emulator will replay it.
std::vector<tachosim::TImageRecord> LoadedImage() {
    tachosim::TCardSigner imageSigner;
    return tachosim::ImageOfCard(
        tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                               imageSigner),
        imageSigner);
}

// Every record of the download is the loaded image's record of the same file and kind.
void ExpectDownloadOf(const std::vector<tachosim::TImageRecord>& loaded,
                      const std::vector<std::uint8_t>& image) {
    const std::vector<tachosim::TImageRecord> records = tachosim::ParseCardImage(image);
    EXPECT_EQ(records.size(), 28u) << "16 data records of the whole card, 12 signatures";
    ExpectRecordsOf(loaded, records);
}

class Program : public TPcscTestSuite {
protected:
    // The programs started here keep what they would keep in the user's configuration folder
    // (the accounts, when no store is named) in a folder of this run.
    static void SetUpTestSuite() {
        TPcscTestSuite::SetUpTestSuite();
        const fs::path config = FreshFolder("taljscard-config");
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
};

// A driver card of its own (the seed sets its holder and records), as the emulator replays it.
std::vector<tachosim::TImageRecord> DriverImage(std::uint32_t seed) {
    tachosim::TCardSigner signer;
    auto options = tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
    options.Seed = seed;
    return tachosim::ImageOfCard(tachosim::GenerateCard(options, signer), signer);
}

std::unique_ptr<TEmulatedCard> InsertCard(const std::vector<tachosim::TImageRecord>& image,
                                          int reader) {
    TEmulatedCardSetup setup;
    setup.Reader = reader;
    return std::make_unique<TEmulatedCard>(
        [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(image, true); },
        setup);
}

// A page of the running program: logs in, connects, and collects the images that arrive.
class TPage {
public:
    explicit TPage(int port) : FHttp("127.0.0.1", port), FPage(HttplibExchange(FHttp)) {
        FHttp.set_keep_alive(true);
        FHttp.set_read_timeout(10, 0);
    }
    bool Connect() {
        return FPage.Login("User", "synopse") &&
               FPage.Call("POST", "/TalCard/TalCard.Connect").Status == 200;
    }
    // The next image that waits, fetched; none when nothing came within the time.
    std::optional<std::vector<std::uint8_t>> NextImage(std::chrono::seconds within) {
        static const std::regex Status(
            R"re(\{"result":\[(\d+),(\d+),(\d+),(\d+),"([^"]*)",0\]\})re");
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string body = FPage.Call("POST", "/TalCard/TalCard.GetStatus").Body;
            std::smatch match;
            if (std::regex_match(body, match, Status) && std::stoi(match[1]) == 107) {
                LastId = std::stoi(match[2]);
                const std::string data =
                    FPage.Call("POST", "/TalCard/TalCard.GetData", "[" + match[2].str() + "]").Body;
                const std::string prefix = "{\"result\":[\"";
                const std::size_t end = data.rfind("\",0]}");
                if (data.rfind(prefix, 0) != 0 || end == std::string::npos) {
                    return std::nullopt;
                }
                return page::PageBase64Bytes(data.substr(prefix.size(), end - prefix.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // Whether the status reaches code within the time.
    bool WaitForStatus(int code, std::chrono::seconds within) {
        const std::string prefix = "{\"result\":[" + std::to_string(code) + ",";
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (FPage.Call("POST", "/TalCard/TalCard.GetStatus").Body.rfind(prefix, 0) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The program's check of the image offered under an id, as it answers it.
    std::string Verification(int id) {
        return FPage.Call("GET", "/TalCard/Verify?id=" + std::to_string(id)).Body;
    }
    // The card report of the image offered under an id, as the program answers it.
    std::string CardReport(int id) {
        return FPage.Call("GET", "/TalCard/Card?id=" + std::to_string(id)).Body;
    }
    int LastId = 0; // of the last image NextImage fetched

private:
    httplib::Client FHttp;
    TSessionClient FPage;
};

// Whose download an image is, among the cards of a test.
int WhoseImage(const std::vector<std::vector<tachosim::TImageRecord>>& cards,
               const std::vector<std::uint8_t>& image) {
    const std::vector<tachosim::TImageRecord> records = tachosim::ParseCardImage(image);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        bool all = !records.empty();
        for (const tachosim::TImageRecord& record : records) {
            all = all && std::find(cards[i].begin(), cards[i].end(), record) != cards[i].end();
        }
        if (all) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(Program, ACardInsertedBeforeThePageConnectsIsDownloadedForIt) {
    const fs::path folder = FreshFolder("taljscard-before");
    const int port = PortFor(5);
    TProgram program(folder, port);
    ASSERT_TRUE(program.WaitUntilServing());
    const std::vector<std::vector<tachosim::TImageRecord>> cards = {DriverImage(11),
                                                                    DriverImage(12)};
    auto first = InsertCard(cards[0], 0);
    std::this_thread::sleep_for(std::chrono::seconds(3)); // read for identification meanwhile
    TPage page(port);
    ASSERT_TRUE(page.Connect());
    const auto image = page.NextImage(std::chrono::seconds(30));
    ASSERT_TRUE(image) << "the card is read for the page without being taken out";
    ExpectDownloadOf(cards[0], *image);
    EXPECT_EQ(WhoseImage(cards, *image), 0);

    // A card inserted once the page is there is read once, as always.
    first.reset();
    auto second = InsertCard(cards[1], 1);
    const auto next = page.NextImage(std::chrono::seconds(30));
    ASSERT_TRUE(next);
    EXPECT_EQ(WhoseImage(cards, *next), 1);
    EXPECT_FALSE(page.NextImage(std::chrono::seconds(3))) << "and not twice";
    EXPECT_EQ(program.Quit(), 0);
    fs::remove_all(folder);
}

TEST_F(Program, CardsLeftInTheReadersPastTheRemovalWaitAreDownloadedWhenAPageConnects) {
    const fs::path folder = FreshFolder("taljscard-left");
    const int port = PortFor(6);
    TProgram program(folder, port);
    ASSERT_TRUE(program.WaitUntilServing());
    const std::vector<std::vector<tachosim::TImageRecord>> cards = {DriverImage(21),
                                                                    DriverImage(22)};
    auto left = InsertCard(cards[0], 0);
    // The reading session waits two minutes for the card to be taken out, then ends.
    std::this_thread::sleep_for(std::chrono::seconds(126));
    auto recent = InsertCard(cards[1], 1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    TPage page(port);
    ASSERT_TRUE(page.Connect());
    std::vector<int> whose;
    for (int i = 0; i < 2; ++i) {
        const auto image = page.NextImage(std::chrono::seconds(30));
        ASSERT_TRUE(image) << "image " << i;
        ExpectDownloadOf(cards[static_cast<std::size_t>(std::max(0, WhoseImage(cards, *image)))],
                         *image);
        whose.push_back(WhoseImage(cards, *image));
    }
    std::sort(whose.begin(), whose.end());
    EXPECT_EQ(whose, (std::vector<int>{0, 1})) << "one image of each card";
    EXPECT_FALSE(page.NextImage(std::chrono::seconds(3)));
    EXPECT_EQ(program.Quit(), 0);
    fs::remove_all(folder);
}

TEST_F(Program, APageDownloadsACardThroughTheRunningProgram) {
    const fs::path folder = FreshFolder("taljscard-e2e");
    const int port = PortFor(0);
    TProgram program(folder, port);
    ASSERT_TRUE(program.WaitUntilServing());

    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    TSessionClient page(HttplibExchange(http));
    ASSERT_TRUE(page.Login("User", "synopse"));
    ASSERT_EQ(page.Call("POST", "/TalCard/TalCard.Connect").Body, R"({"result":[1]})");

    static const std::regex Status(R"re(\{"result":\[(\d+),(\d+),(\d+),(\d+),"([^"]*)",0\]\})re");
    std::vector<int> statuses;
    {
        // Before the card: nothing. (The card is seen as it goes in, before the insertion below
        // returns, so this is the page's only chance to see the status it had.)
        const std::string body = page.Call("POST", "/TalCard/TalCard.GetStatus").Body;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(body, match, Status)) << body;
        statuses.push_back(std::stoi(match[1]));
    }
    const std::vector<tachosim::TImageRecord> loaded = LoadedImage();
    TEmulatedCardSetup slow;
    slow.Connector.DelayMs = 3; // a page polling every few milliseconds sees the download run
    auto card = std::make_unique<TEmulatedCard>(
        [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(loaded, true); },
        slow);

    std::vector<int> progress;
    int id = 0;
    int size = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string body = page.Call("POST", "/TalCard/TalCard.GetStatus").Body;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(body, match, Status)) << body;
        const int status = std::stoi(match[1]);
        if (statuses.empty() || statuses.back() != status) {
            statuses.push_back(status);
        }
        if (status == 106) {
            progress.push_back(std::stoi(match[3]));
        }
        if (status == 107) {
            id = std::stoi(match[2]);
            size = std::stoi(match[3]);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(statuses.back(), 107) << "no download arrived";
    EXPECT_EQ(statuses.front(), 0);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 101), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 106), statuses.end());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(id, 1);

    const std::string data =
        page.Call("POST", "/TalCard/TalCard.GetData", "[" + std::to_string(id) + "]").Body;
    // {"result":["<Base64>",0]} (read by hand: a regular expression over 35 KB overflows)
    const std::string prefix = "{\"result\":[\"";
    const std::string suffix = "\",0]}";
    ASSERT_EQ(data.rfind(prefix, 0), 0u) << data.substr(0, 80);
    ASSERT_GE(data.size(), prefix.size() + suffix.size());
    ASSERT_EQ(data.substr(data.size() - suffix.size()), suffix);
    const std::string base64 =
        data.substr(prefix.size(), data.size() - prefix.size() - suffix.size());
    ASSERT_EQ(base64.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::optional<std::vector<std::uint8_t>> image = page::PageBase64Bytes(base64);
    ASSERT_TRUE(image);
    EXPECT_EQ(static_cast<int>(image->size()), size);
    ExpectDownloadOf(loaded, *image);

    card.reset(); // pulled out
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended =
            page.Call("POST", "/TalCard/TalCard.GetStatus").Body.rfind("{\"result\":[105,", 0) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "105 once the card is out";
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.Disconnect").Body, R"({"result":[0]})");
    EXPECT_EQ(page.Logout().Status, 200);

    http.stop(); // the page goes away with its connection
    const auto quitting = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Quit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quitting, std::chrono::seconds(5));
    // The log as support reads it: the start with the version, the readers, the download in
    // one line (the card, its holder, the size, the verdict), the quit; not each file read.
    const std::string log = ReadAll(folder / "Logfile.log");
    for (const std::string& line :
         {std::string(" - TalJsCard 1.1.1 démarré : service sur 127.0.0.1, ::1 port ") +
              std::to_string(port) + "\r\n",
          std::string(" - Nombre de lecteur(s) carte connecté(s) : 2\r\n"),
          " téléchargée : " + std::to_string(image->size()) + " octets, Téléchargement ",
          std::string(" - TalJsCard arrêté\r\n")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d - Carte \S+ \S* ?\(\S+ )"
                                                  R"([^)]*\) téléchargée : \d+ octets, )")))
        << log;
    for (const char* detail : {"Lecture du fichier", "Hachage du fichier", "Using reader",
                               "Lecture terminée", " --- "}) {
        EXPECT_EQ(log.find(detail), std::string::npos) << detail << "\n" << log;
    }
    const std::string store = ReadAll(folder / "test.json");
    EXPECT_EQ(store.rfind("[{\"AuthGroup\":[\r\n{\"RowID\":1,\"Ident\":\"Admin\"", 0), 0u)
        << "seeded at the first start and written at quit";

    // A second start loads the store; nothing changes, so quitting writes nothing.
    const fs::file_time_type written = fs::last_write_time(folder / "test.json");
    {
        TProgram again(folder, port);
        ASSERT_TRUE(again.WaitUntilServing());
        EXPECT_EQ(again.Quit(), 0);
    }
    EXPECT_EQ(fs::last_write_time(folder / "test.json"), written);
    EXPECT_EQ(ReadAll(folder / "test.json"), store);
    fs::remove_all(folder);
}

// A start that cannot go on ends with status 1, says why, and leaves the store as it was: a store
// that cannot be read, or a port held by another program (recognised from the system's own
// answer to the bind, and named).
TEST_F(Program, AStartThatCannotGoOnSaysWhyAndLeavesTheStoreAlone) {
    struct TCase {
        const char* Name;
        std::function<std::shared_ptr<void>(const fs::path& folder, int& port)> Prepare;
        std::function<std::vector<std::string>(int port)> Told;
    };
    const TCase cases[] = {
        {"unreadable store",
         [](const fs::path& folder, int& port) {
             fs::create_directory(folder / "test.json"); // a folder where the store should be
             port = PortFor(2);
             return std::shared_ptr<void>();
         },
         [](int) {
             return std::vector<std::string>{"test.json", "Is a directory"};
         }},
        {"port taken",
         [](const fs::path&, int& port) {
             auto taken = std::make_shared<testing::TTakenPort>();
             port = taken->Port();
             return std::shared_ptr<void>(taken);
         },
         [](int port) {
             return std::vector<std::string>{"Le port " + std::to_string(port) +
                                             " est déjà utilisé par un autre programme"};
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path folder = FreshFolder("taljscard-stopped");
        int port = 0;
        const std::shared_ptr<void> held = c.Prepare(folder, port);
        const bool storeWasThere = fs::exists(folder / "test.json");
        TChildProcess program(folder,
                              {TALJSCARD, "--headless", "--port", std::to_string(port), "--log",
                               (folder / "Logfile.log").string()},
                              folder / "stderr.txt");
        EXPECT_EQ(program.Wait(), 1);
        const std::string told = ReadAll(folder / "stderr.txt");
        const std::string logged = ReadAll(folder / "Logfile.log");
        for (const std::string& text : c.Told(port)) {
            EXPECT_NE(told.find(text), std::string::npos) << told;
            EXPECT_NE(logged.find(text), std::string::npos) << "logged too: " << logged;
        }
        EXPECT_EQ(fs::exists(folder / "test.json"), storeWasThere);
        if (storeWasThere) {
            EXPECT_TRUE(fs::is_directory(folder / "test.json")) << "nothing replaced it";
        }
        fs::remove_all(folder);
    }
}

TEST_F(Program, OpenedToTheNetworkWithTheStockPasswordItWarns) {
    const fs::path folder = FreshFolder("taljscard-open");
    const int port = PortFor(3);
    {
        TChildProcess program(folder,
                              {TALJSCARD, "--headless", "--port", std::to_string(port), "--address",
                               "0.0.0.0", "--log", (folder / "Logfile.log").string()},
                              folder / "stderr.txt");
        ASSERT_TRUE(page::WaitUntilServing("127.0.0.1", port));
        EXPECT_EQ(program.Stop(), 0);
    }
    const std::string told = ReadAll(folder / "stderr.txt");
    EXPECT_NE(told.find("mot de passe d'origine : Admin, Supervisor, User"), std::string::npos)
        << told;
    EXPECT_NE(ReadAll(folder / "Logfile.log").find("mot de passe d'origine"), std::string::npos);
    fs::remove_all(folder);
}

// A store whose first table this program does not know is said at start, naming its copy.
TEST_F(Program, AStoreItCannotLoadWholeIsSaidAtStartNamingItsCopy) {
    const fs::path folder = FreshFolder("taljscard-partial-store");
    const int port = PortFor(7);
    std::ofstream(folder / "test.json") << R"([{"Other":[{"RowID":1}]}])";
    {
        TChildProcess program(folder,
                              {TALJSCARD, "--headless", "--port", std::to_string(port), "--log",
                               (folder / "Logfile.log").string()},
                              folder / "stderr.txt");
        ASSERT_TRUE(page::WaitUntilServing("127.0.0.1", port));
        EXPECT_EQ(program.Stop(), 0);
    }
    const std::string told = ReadAll(folder / "stderr.txt");
    const auto said = told.find("test.json contient des entrées que ce programme ne lit pas : "
                                "il est gardé sous ");
    ASSERT_NE(said, std::string::npos) << told;
    EXPECT_NE(told.find(".bak", said), std::string::npos) << told;
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        copies += entry.path().extension() == ".bak" ? 1U : 0U;
    }
    EXPECT_EQ(copies, 1u);
    EXPECT_NE(ReadAll(folder / "Logfile.log").find("il est gardé sous"), std::string::npos);
    fs::remove_all(folder);
}

// Without a display the program serves and downloads without the desktop's widget and graphics
// libraries: they live in a module it loads only for a desktop.
TEST_F(Program, HeadlessItMapsNoWidgetLibrary) {
    const fs::path folder = FreshFolder("taljscard-headless-maps");
    const int port = PortFor(11);
    TChildProcess program(folder, {TALJSCARD, "--headless", "--port", std::to_string(port), "--log",
                                   (folder / "Logfile.log").string(), "--store",
                                   (folder / "test.json").string()});
    ASSERT_TRUE(page::WaitUntilServing("127.0.0.1", port));
    const std::string maps = ReadAll("/proc/" + std::to_string(program.Pid()) + "/maps");
    ASSERT_NE(maps.find("libQt6Core"), std::string::npos) << "the maps of the program";
    for (const char* library : {"libQt6Widgets", "libQt6Gui", "libQt6Svg", "taljscard-desktop"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
    EXPECT_EQ(program.Stop(), 0);
    fs::remove_all(folder);
}

TEST_F(Program, QuitEndsAtOnceWhateverTheClientsDoAndWritesTheStore) {
    const fs::path folder = FreshFolder("taljscard-quit");
    const int port = PortFor(4);
    TChildProcess program(folder, {TALJSCARD, "--headless", "--port", std::to_string(port), "--log",
                                   (folder / "Logfile.log").string(), "--store",
                                   (folder / "test.json").string()});
    ASSERT_TRUE(page::WaitUntilServing("127.0.0.1", port));
    std::vector<std::unique_ptr<TRawConnection>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<TRawConnection>(port));
    }
    TRawConnection trickling(port);
    trickling.Send("GET /TalCard/Time");
    TRawConnection halfSent(port);
    halfSent.Send("POST /TalCard/TalCard.GetData HTTP/1.1\r\nContent-Length: 100\r\n\r\n[1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1) * SlowBuildFactor);
    EXPECT_TRUE(fs::exists(folder / "test.json")) << "the seeded store is written at quit";
    fs::remove_all(folder);
}

// A card that stops answering in the middle of its download (its reading thread blocked in a
// command that pcsc-lite does not interrupt) does not hold quitting up: the accounts are written,
// the log says why, and the program ends about a second after it was asked to.
TEST_F(Program, QuitDoesNotWaitForACardThatStoppedAnswering) {
    const fs::path folder = FreshFolder("taljscard-stalled");
    const int port = PortFor(5);
    TProgram program(folder, port);
    ASSERT_TRUE(program.WaitUntilServing());
    httplib::Client http("127.0.0.1", port);
    TSessionClient page(HttplibExchange(http));
    ASSERT_TRUE(page.Login("User", "synopse"));
    ASSERT_EQ(page.Call("POST", "/TalCard/TalCard.Connect").Body, R"({"result":[1]})");
    TEmulatedCardSetup hanging;
    hanging.Connector.StallAfterCommands = 30;
    TEmulatedCard card(
        [](const tachosim::TCardSigner& signer) {
            return tachosim::GenerateCard(
                tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver), signer);
        },
        hanging);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (card.CommandsAnswered() < 30 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(card.CommandsAnswered(), 30) << "the card answered, then stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the next command waits
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Quit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2) * SlowBuildFactor);
    EXPECT_TRUE(fs::exists(folder / "test.json")) << "the accounts are written";
    EXPECT_NE(ReadAll(folder / "Logfile.log").find("Fermeture sans attendre la lecture en cours"),
              std::string::npos);
    fs::remove_all(folder);
}

TEST_F(Program, ThePageClientToolSavesTheDownloadImage) {
    const fs::path folder = FreshFolder("taljscard-page-e2e");
    const int port = PortFor(1);
    TProgram program(folder, port);
    ASSERT_TRUE(program.WaitUntilServing());
    {
        // A second copy on the same port ends at once and leaves no user store behind.
        const fs::path elsewhere = FreshFolder("taljscard-second");
        TChildProcess second(elsewhere, {TALJSCARD, "--headless", "--port", std::to_string(port),
                                         "--log", (elsewhere / "Logfile.log").string()});
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_FALSE(fs::exists(elsewhere / "test.json"));
        // Another port does not make a second copy welcome: one program per user.
        TChildProcess third(elsewhere,
                            {TALJSCARD, "--headless", "--port", std::to_string(port + 1), "--log",
                             (elsewhere / "Logfile.log").string()},
                            elsewhere / "third.err");
        EXPECT_EQ(third.Wait(), 1);
        EXPECT_NE(ReadAll(elsewhere / "third.err").find("déjà lancé"), std::string::npos)
            << ReadAll(elsewhere / "third.err");
        EXPECT_NE(ReadAll(elsewhere / "Logfile.log")
                      .find(" - Démarrage refusé : TalJsCard est déjà lancé pour cet utilisateur"),
                  std::string::npos)
            << ReadAll(elsewhere / "Logfile.log");
        EXPECT_FALSE(fs::exists(elsewhere / "test.json"));
        fs::remove_all(elsewhere);
    }
    // The server as a web developer copies it from a page's address.
    TChildProcess page(folder,
                       {TALJSCARD_PAGE, "--server",
                        "http://127.0.0.1:" + std::to_string(port) + "/TalCard", "--out",
                        folder.string(), "--count", "1", "--timeout", "60"},
                       folder / "page.err");

    const std::vector<tachosim::TImageRecord> loaded = LoadedImage();
    TEmulatedCardSetup slowly; // so that the tool's polls meet the download under way
    slowly.Connector.DelayMs = 25;
    TEmulatedCard card(
        [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(loaded, true); },
        slowly);
    ASSERT_EQ(page.Wait(), 0) << ReadAll(folder / "page.err");
    // What the tool said, in words and in the order it happened.
    const std::string said = ReadAll(folder / "page.err");
    std::size_t at = 0;
    for (const char* step : {"connecté à TalJsCard", "lecture de la carte (106)", "téléchargement ",
                             " %\n", "données disponibles (107)", "image enregistrée : "}) {
        const std::size_t found = said.find(step, at);
        ASSERT_NE(found, std::string::npos) << "\"" << step << "\" after " << at << " in\n" << said;
        at = found;
    }

    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".DDD") {
            saved.push_back(entry.path());
        }
    }
    ASSERT_EQ(saved.size(), 1u);
    const std::string bytes = ReadAll(saved.front());
    ExpectDownloadOf(loaded, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(program.Quit(), 0);
    fs::remove_all(folder);
}

// A download key plugged into the workstation while the program and a page run: the page saves
// each of its files, byte for byte; a card inserted while the key stays plugged in is downloaded
// as ever, and the page sees the key go.
TEST_F(Program, AKeysFilesReachThePageAndACardIsReadWhileTheKeyStaysIn) {
    std::string why;
    if (!TFatKey::Available(why)) {
        GTEST_SKIP() << why;
    }
    const fs::path folder = FreshFolder("taljscard-key");
    const fs::path media = folder / "media";
    const fs::path saved = folder / "saved";
    fs::create_directories(media);
    fs::create_directories(saved);
    const int port = PortFor(8);
    TProgram program(folder, port, {"--media-root", media.string()});
    ASSERT_TRUE(program.WaitUntilServing());
    std::string vuFile(30000, '\0');
    for (std::size_t i = 0; i < vuFile.size(); ++i) {
        vuFile[i] = static_cast<char>(i * 7 + 3);
    }
    const std::map<std::string, std::string> files = {{"Tachkey/vu/VU1.DDD", vuFile},
                                                      {"Tachkey/vu/VU1.DDD.ok", ""},
                                                      {"Tachkey/card/DRIVER.DDD", "card file"}};
    TFatKey key(folder / "key.img", files);
    TChildProcess page(folder,
                       {TALJSCARD_PAGE, "--server", "127.0.0.1:" + std::to_string(port), "--out",
                        saved.string(), "--count", "2", "--timeout", "60"},
                       folder / "page.err");
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the page logs in and connects
    std::string failure;
    ASSERT_TRUE(key.Mount(media / "KEY", failure)) << failure;
    std::cerr << "download key mounted with " << key.MountedWith() << std::endl;
    ASSERT_EQ(page.Wait(), 0) << ReadAll(folder / "page.err");
    std::map<std::string, std::string> got;
    for (const auto& entry : fs::directory_iterator(saved)) {
        got[entry.path().filename().string()] = ReadAll(entry.path());
    }
    EXPECT_EQ(got.size(), 2u);
    for (const auto& [name, content] : files) {
        if (name.ends_with(".ok")) {
            continue;
        }
        const std::string base = fs::path(name).filename().string();
        const auto found = std::find_if(got.begin(), got.end(), [&](const auto& file) {
            return core::SameTextNoCase(file.first, base);
        });
        ASSERT_NE(found, got.end()) << base;
        EXPECT_EQ(found->second, content) << base;
    }

    // The key stays plugged in: once its files are taken, a card is downloaded as ever; the
    // key's removal, once the card is out, gives 203.
    TPage watcher(port);
    ASSERT_TRUE(watcher.Connect());
    const std::vector<tachosim::TImageRecord> loaded = LoadedImage();
    {
        TEmulatedCard card(
            [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(loaded, true); });
        const auto image = watcher.NextImage(std::chrono::seconds(30));
        ASSERT_TRUE(image) << "a key whose files were taken does not hold the card up";
        ExpectDownloadOf(loaded, *image);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the card's session ends
    key.Unmount();
    EXPECT_TRUE(watcher.WaitForStatus(203, std::chrono::seconds(10))) << "the key's removal";
    EXPECT_EQ(program.Quit(), 0);
    const std::string log = ReadAll(folder / "Logfile.log");
    EXPECT_NE(log.find("Fichier : VU1.DDD.ok"), std::string::npos)
        << "the .ok entry is listed and skipped";
    fs::remove_all(folder);
}

// The command at a terminal (a pseudo-terminal here): the password typed twice without echo,
// two entries that differ said and nothing written, and Ctrl+C at the prompt ending the command
// with the terminal's echo given back.
class TTerminalCommand {
public:
    explicit TTerminalCommand(const std::vector<std::string>& arguments) {
        FChild = ::forkpty(&FTerminal, nullptr, nullptr, nullptr);
        if (FChild == 0) {
            std::vector<char*> argv;
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~TTerminalCommand() {
        if (FChild > 0) {
            ::kill(FChild, SIGKILL);
            Wait();
        }
        if (FTerminal >= 0) {
            ::close(FTerminal);
        }
    }
    TTerminalCommand(const TTerminalCommand&) = delete;
    TTerminalCommand& operator=(const TTerminalCommand&) = delete;

    bool Started() const { return FChild > 0; }
    // Reads what the command shows until text appears (within 10 s); answers whether it did.
    bool WaitFor(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Shown.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !ReadSome()) {
                return false;
            }
        }
        return true;
    }
    void Type(const std::string& keys) {
        ASSERT_EQ(::write(FTerminal, keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
    }
    bool Echoes() const {
        termios settings{};
        return ::tcgetattr(FTerminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }
    // Reads to the end, then the command's wait status.
    int Wait() {
        while (ReadSome()) {
        }
        int status = 0;
        if (FChild > 0 && ::waitpid(FChild, &status, 0) == FChild) {
            FChild = -1;
        }
        return status;
    }

    std::string Shown;

private:
    bool ReadSome() {
        pollfd ready{FTerminal, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) {
            return false;
        }
        char buffer[512];
        const ssize_t got = ::read(FTerminal, buffer, sizeof buffer);
        if (got <= 0) {
            return false; // the command ended (EIO once the terminal's last user has gone)
        }
        Shown.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int FTerminal = -1;
    pid_t FChild = -1;
};

TEST_F(Program, AtATerminalThePasswordIsTypedTwiceAndCtrlCEndsThePrompt) {
    const fs::path folder = FreshFolder("taljscard-set-password-terminal");
    const fs::path store = folder / "users.json";
    const std::vector<std::string> command{TALJSCARD, "--set-password", "User", "--store",
                                           store.string()};
    {
        TTerminalCommand typing(command);
        ASSERT_TRUE(typing.Started());
        ASSERT_TRUE(typing.WaitFor("Nouveau mot de passe : ")) << typing.Shown;
        EXPECT_FALSE(typing.Echoes()) << "the password is not shown as it is typed";
        typing.Type("first secret\n");
        ASSERT_TRUE(typing.WaitFor("Confirmez le mot de passe : ")) << typing.Shown;
        typing.Type("other secret\n");
        const int status = typing.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(typing.Shown.find("les deux saisies diffèrent : le mot de passe n'est pas "
                                    "changé"),
                  std::string::npos)
            << typing.Shown;
        EXPECT_EQ(typing.Shown.find("secret"), std::string::npos) << "echoed: " << typing.Shown;
        EXPECT_FALSE(fs::exists(store)) << "nothing written";
    }
    {
        TTerminalCommand typing(command);
        ASSERT_TRUE(typing.Started());
        ASSERT_TRUE(typing.WaitFor("Nouveau mot de passe : ")) << typing.Shown;
        typing.Type("half typ\x03");
        const int status = typing.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        // The terminal outlives the command here only while this side holds it open.
        EXPECT_TRUE(typing.Echoes()) << "the terminal is left echoing again";
        EXPECT_FALSE(fs::exists(store));
    }
    {
        TTerminalCommand typing(command);
        ASSERT_TRUE(typing.WaitFor("Nouveau mot de passe : ")) << typing.Shown;
        typing.Type("same secret\n");
        ASSERT_TRUE(typing.WaitFor("Confirmez le mot de passe : ")) << typing.Shown;
        typing.Type("same secret\n");
        const int status = typing.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << typing.Shown;
        EXPECT_NE(typing.Shown.find("Le mot de passe de « User » est changé"), std::string::npos)
            << typing.Shown;
    }
    fs::remove_all(folder);
}

} // namespace
} // namespace tal::testing

namespace tal::testing {
namespace {

// taljscard --set-password as a script runs it, the password on a pipe: the page then logs in
// with it and no longer with the stock one; while the program runs the command is refused, since
// the program writes its accounts back when it quits.
TEST_F(Program, APasswordIsSetFromTheCommandLineButNotWhileTheProgramRuns) {
    const fs::path folder = FreshFolder("taljscard-set-password");
    const fs::path store = folder / "users.json";
    const auto setPassword = [&](const std::string& password) {
        const std::string command = "printf '%s\\n' '" + password + "' | " + TALJSCARD +
                                    " --set-password User --store " + store.string() + " 2>" +
                                    (folder / "said.txt").string();
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(setPassword("pipe pass"), 0) << ReadAll(folder / "said.txt");
    const int port = PortFor(9);
    TChildProcess program(folder, {TALJSCARD, "--headless", "--port", std::to_string(port), "--log",
                                   (folder / "Logfile.log").string(), "--store", store.string()});
    ASSERT_TRUE(page::WaitUntilServing("127.0.0.1", port));
    httplib::Client http("127.0.0.1", port);
    EXPECT_TRUE(TSessionClient(HttplibExchange(http)).Login("User", "pipe pass"));
    EXPECT_FALSE(TSessionClient(HttplibExchange(http)).Login("User", "synopse"));

    EXPECT_EQ(setPassword("while running"), 1);
    EXPECT_NE(ReadAll(folder / "said.txt").find("quittez-le"), std::string::npos)
        << ReadAll(folder / "said.txt");
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_EQ(setPassword("after"), 0) << ReadAll(folder / "said.txt");
    fs::remove_all(folder);
}

} // namespace
} // namespace tal::testing

namespace tal::testing {
namespace {

// The program checks each card's download against the roots it is given before it offers it:
// with the emulator's own test roots, a second-generation card's image is verified, and the log
// and the page say so.
// Each download is checked against the built-in roots and those of the folder given, read again
// for each card: a card whose root is not there yet is said unverified, and verified once its
// roots are put in the folder, without a restart.
TEST_F(Program, EachDownloadIsCheckedAgainstTheRootsOfTheFolderAsItIsNow) {
    const fs::path folder = FreshFolder("taljscard-verify");
    fs::create_directories(folder / "roots");
    tachosim::TCardSigner signer;
    auto options = tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
    options.Generation = tachosim::TCardGeneration::cgSecondV1;
    options.G2 = tachosim::DefaultG2Counts(options.Kind, options.Generation);
    const tachosim::TCardContent content = tachosim::GenerateCard(options, signer);
    // The card replays the signatures its image holds, so that it can be inserted twice.
    const std::vector<tachosim::TImageRecord> image = tachosim::ImageOfCard(content, signer);
    const auto insert = [&image] {
        return std::make_unique<TEmulatedCard>(
            [&image](const tachosim::TCardSigner&) {
                return tachosim::ContentFromImage(image, true);
            });
    };
    const int port = PortFor(10);
    TProgram program(folder, port, {"--roots", (folder / "roots").string()});
    ASSERT_TRUE(program.WaitUntilServing());
    TPage page(port);
    ASSERT_TRUE(page.Connect());
    {
        const auto card = insert();
        ASSERT_TRUE(page.NextImage(std::chrono::seconds(60))) << "the card was read for the page";
        EXPECT_NE(page.Verification(page.LastId)
                      .find(R"("verified":false,"words":"Téléchargement non vérifié : racine non )"
                            R"(disponible : FD 54 53 54 00 FF FF 01)"),
                  std::string::npos)
            << page.Verification(page.LastId);
    }
    ASSERT_TRUE(page.WaitForStatus(105, std::chrono::seconds(20))) << "the card is out";
    tachosim::WriteBinaryFile((folder / "roots" / "test-g1.bin").string(), content.G1RootKey);
    tachosim::WriteBinaryFile((folder / "roots" / "test-g2-root.bin").string(),
                              content.G2RootCertificate);
    const auto card = insert();
    ASSERT_TRUE(page.NextImage(std::chrono::seconds(60))) << "the card was read again";
    EXPECT_EQ(page.Verification(page.LastId),
              R"({"id":)" + std::to_string(page.LastId) +
                  R"(,"verified":true,"words":"Téléchargement vérifié"})");
    EXPECT_EQ(program.Quit(), 0);
    EXPECT_NE(ReadAll(folder / "Logfile.log").find("Téléchargement vérifié"), std::string::npos)
        << ReadAll(folder / "Logfile.log");
    fs::remove_all(folder);
}

// Through the running program: the page's card report of each card kind, and the card told of its
// download once the page has its image (both applications); never with the setting off.
TEST_F(Program, ThePageGetsTheCardReportAndTheCardIsToldOfItsDownload) {
    using tachosim::TCardGeneration;
    using tachosim::TCardKind;
    struct TCase {
        const char* Name;
        TCardKind Kind;
        TCardGeneration Generation;
        bool Update;
        std::vector<std::string> InReport;
        std::vector<std::pair<std::uint16_t, bool>> Written;
    };
    const TCase cases[] = {
        {"a second-generation driver card",
         TCardKind::ckDriver,
         TCardGeneration::cgSecondV2,
         true,
         {R"("type":"driver")", R"("generation":2)", R"("version":2)", R"("issuingState":"F")",
          R"("update":{"state":"written"})", R"("daysSinceLastDownload":)"},
         {{0x050E, false}, {0x050E, true}}},
        {"a first-generation workshop card",
         TCardKind::ckWorkshop,
         TCardGeneration::cgFirst,
         true,
         {R"("type":"workshop")", R"("generation":1)", R"("calibrationsSinceDownload":3)",
          R"("update":{"state":"written"})"},
         {{0x0509, false}}},
        {"the setting off",
         TCardKind::ckDriver,
         TCardGeneration::cgFirst,
         false,
         {R"("type":"driver")", R"("update":{"state":"off"})"},
         {}},
    };
    const int port = PortFor(12);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path folder = FreshFolder("taljscard-report");
        const fs::path settings = folder / "taljscard.conf";
        std::ofstream(settings) << (c.Update ? "" : "UpdateLastDownload = false\n");
        TProgram program(folder, port, {"--settings", settings.string()});
        ASSERT_TRUE(program.WaitUntilServing());
        TPage page(port);
        ASSERT_TRUE(page.Connect());
        std::mutex writesLock;
        std::vector<std::pair<std::uint16_t, bool>> writes;
        TEmulatedCardSetup setup;
        setup.OnUpdate = [&](std::uint16_t fileId, bool second, const std::vector<std::uint8_t>&) {
            std::lock_guard lock(writesLock);
            writes.emplace_back(fileId, second);
        };
        auto card = std::make_unique<TEmulatedCard>(
            [&](const tachosim::TCardSigner& signer) {
                auto options = tachosim::DefaultGeneratorOptions(c.Kind);
                options.Generation = c.Generation;
                options.G2 = tachosim::DefaultG2Counts(c.Kind, c.Generation);
                return tachosim::GenerateCard(options, signer);
            },
            setup);
        ASSERT_TRUE(page.NextImage(std::chrono::seconds(60)));
        // Told once the page has the image: the report says when the card has answered.
        std::string report;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            report = page.CardReport(page.LastId);
        } while (report.find(R"("state":"waiting")") != std::string::npos &&
                 std::chrono::steady_clock::now() < deadline);
        for (const std::string& member : c.InReport) {
            EXPECT_NE(report.find(member), std::string::npos) << member << " in " << report;
        }
        EXPECT_NE(page.CardReport(page.LastId + 1).find(R"("errorCode":404)"), std::string::npos)
            << "no report of another id";
        card.reset();
        EXPECT_EQ(program.Quit(), 0);
        std::lock_guard lock(writesLock);
        EXPECT_EQ(writes, c.Written);
        fs::remove_all(folder);
    }
}

} // namespace
} // namespace tal::testing
