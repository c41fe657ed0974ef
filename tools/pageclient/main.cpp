// taljscard-page: plays the web page against a running taljscard. It logs in, connects, follows
// the status as a page does, saves every block it is offered (a card's download image, or a file
// of a download key) with the program's verdict on a card's image, and reports what happens on
// standard error.
#include "pageclient/HttplibExchange.h"
#include "pageclient/ServerAddress.h"
#include "pageclient/SessionClient.h"
#include "report/ImageFileName.h"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tal::page;
namespace fs = std::filesystem;

const char* const Description =
    "Plays the web page against a running taljscard: logs in, connects, follows the status and "
    "saves every download it is offered.";
const char* const Footer =
    "Environment: TALJSCARD_PAGE_PASSWORD, the account's password (default: the platform's "
    "stock password, which the program gives the accounts it seeds).\n"
    "Exit status: 0 done; 1 the program refused or failed; 2 usage; 3 nothing arrived in time.\n";

constexpr const char* StockPassword = "synopse";
// Written by the signal handlers and read by the loop in Run; volatile sig_atomic_t is a type a
// handler may set.
volatile std::sig_atomic_t QuitRequested = 0;

struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = 8889;
    std::string User = "User";
    fs::path Out = ".";
    std::string NamePattern{tal::report::DefaultImageNamePattern};
    // Zero means no limit, here and for the timeout; ParseOptions turns negative values away.
    int Count = 0;
    int TimeoutSeconds = 0;
};

// Returns nothing on bad usage, after the reason has been printed, and main turns that into exit
// status 2. A request for help ends the process here with status 0.
std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions options;
    std::string server = "127.0.0.1:8889";
    CLI::App app(Description, "taljscard-page");
    app.add_option("--server", server,
                   "the program: HOST:PORT, HOST, or its address http://HOST:PORT/")
        ->capture_default_str();
    app.add_option("--user", options.User, "the account")->capture_default_str();
    app.add_option("--out", options.Out, "where downloads are saved (default: the current folder)");
    app.add_option("--name-pattern", options.NamePattern,
                   "a card image's file name: {date} (YYYYMMDD), {time} (HHMM), {surname}, "
                   "{card} and any other text")
        ->capture_default_str();
    app.add_option("--count", options.Count,
                   "stop after N downloads (default: go on until SIGINT or SIGTERM)");
    app.add_option("--timeout", options.TimeoutSeconds,
                   "give up when nothing has been saved within this many seconds (default: never)");
    app.footer(Footer);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11's exit prints the help or the error message and returns the status that goes with
        // it, zero for help.
        if (app.exit(error) == 0) {
            std::exit(0); // --help
        }
        return std::nullopt;
    }
    // The default server text takes the same path as one given by the user, so both are split by
    // the same rules.
    const std::optional<TServerAddress> address = ParseServerAddress(server);
    if (address) {
        options.Host = address->Host;
        options.Port = address->Port;
    }
    if (!address || options.Count < 0 || options.TimeoutSeconds < 0) {
        std::cerr << "taljscard-page: bad --server, --count or --timeout (see --help)" << std::endl;
        return std::nullopt;
    }
    // Checked before any connection is made, so a bad pattern shows up at once and not when the
    // first image is to be saved.
    if (const std::string problem = tal::report::ImageNamePatternProblem(options.NamePattern);
        !problem.empty()) {
        std::cerr << "taljscard-page: " << problem << std::endl;
        return std::nullopt;
    }
    return options;
}

// The file name for a block: a key file keeps its own name (its last part only, so that the
// program cannot make us write elsewhere); a card's image gets the conventional name, made from
// the card it holds.
fs::path BlockFileName(const TOptions& options, const std::string& svalue,
                       const std::vector<std::uint8_t>& bytes) {
    // "../../a.bin" is reduced to "a.bin", and "dir/" to an empty name. "." and ".." pass through
    // filename() unchanged, which is why they are tested by name; these three cases get the image
    // name.
    std::string name = fs::path(svalue).filename().string();
    if (name.empty() || name == "." || name == "..") {
        const std::optional<tal::report::TCardReport> card = tal::report::CardReportOfImage(bytes);
        name = tal::report::ImageFileName(options.NamePattern, card ? &*card : nullptr,
                                          std::chrono::system_clock::now());
    }
    return tal::report::FreeFileName(options.Out, name);
}

// The states in the words a page shows its user.
const char* StatusText(int status) {
    // Run acts on 106 (progress) and 107 (a block to fetch); the other codes are just shown. An
    // unknown code is no error, and Run prints its number beside the text.
    switch (status) {
    case 0:
        return "en attente d'une carte ou d'une clé";
    case 101:
        return "carte insérée";
    case 102:
        return "carte connectée";
    case 103:
        return "carte identifiée";
    case 105:
        return "carte retirée";
    case 106:
        return "lecture de la carte";
    case 107:
        return "données disponibles";
    case 201:
        return "clé de téléchargement branchée";
    case 203:
        return "clé de téléchargement retirée";
    default:
        return "état inconnu";
    }
}

// Logs in, connects, then polls the status until a signal, the wanted count, the timeout or a
// failure ends the loop. Once in the loop, failures set exitCode and break instead of returning,
// so that Disconnect and Logout are still sent.
int Run(const TOptions& options) {
    httplib::Client http(options.Host, options.Port);
    // The status is asked for up to about five times a second, so the connection is kept open
    // between requests.
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    TSessionClient page(HttplibExchange(http));
    // A variable that is set but empty is used as it is; the stock password stands in only when
    // the variable is not set at all.
    const char* password = std::getenv("TALJSCARD_PAGE_PASSWORD");
    if (!page.Login(options.User, password != nullptr ? password : StockPassword)) {
        std::cerr << "taljscard-page: cannot log in as " << options.User << " at " << options.Host
                  << ":" << options.Port << std::endl;
        return 1;
    }
    const THttpAnswer connected = page.Call("POST", "/TalCard/TalCard.Connect");
    if (connected.Status != 200) {
        std::cerr << "taljscard-page: Connect answered " << connected.Status << " "
                  << connected.Body << std::endl;
        return 1;
    }
    std::cerr << "connecté à TalJsCard : insérez une carte ou branchez une clé" << std::endl;

    int saved = 0;
    // No status or percentage is expected to be -1, so the first one received is printed even when
    // it is 0.
    int lastStatus = -1;
    int lastProgress = -1;
    // Taken from the steady clock, so setting the system time neither shortens nor extends the
    // wait. It counts only when a timeout was given.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSeconds);
    int exitCode = 0;
    // The quit flag is read only here, so a round under way runs to its end and a block being
    // fetched is still saved.
    while (QuitRequested == 0 && (options.Count == 0 || saved < options.Count)) {
        if (options.TimeoutSeconds > 0 && std::chrono::steady_clock::now() > deadline) {
            std::cerr << "taljscard-page: nothing arrived within " << options.TimeoutSeconds << " s"
                      << std::endl;
            exitCode = 3;
            break;
        }
        const THttpAnswer answer = page.Call("POST", "/TalCard/TalCard.GetStatus");
        // With exceptions turned off, a body that is not JSON becomes a discarded value.
        // contains() is false for it, so the test below handles it like any other bad answer.
        // contains() also has to come before status["result"], as a const object must not be
        // indexed with a missing key.
        const nlohmann::json status = nlohmann::json::parse(answer.Body, nullptr, false);
        if (answer.Status != 200 || !status.contains("result") || status["result"].size() != 6) {
            std::cerr << "taljscard-page: GetStatus answered " << answer.Status << " "
                      << answer.Body << std::endl;
            exitCode = 1;
            break;
        }
        const nlohmann::json& result = status["result"];
        const int code = result[0].get<int>();
        const int id = result[1].get<int>();
        // The meaning depends on the code: a percentage with 106, the block's length in bytes with
        // 107.
        const int size = result[2].get<int>();
        if (code != lastStatus) {
            std::cerr << StatusText(code) << " (" << code << ")" << std::endl;
            lastStatus = code;
            // Forgets the last percentage, so that a second card starting at the figure the first
            // one ended on is still reported.
            lastProgress = -1;
        }
        if (code == 106 && size != lastProgress) {
            std::cerr << "téléchargement " << size << " %" << std::endl;
            lastProgress = size;
        }
        // Only 107 offers a block. The other states wait 200 ms before the next poll, while after
        // a saved block the loop asks again at once.
        if (code != 107) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        const THttpAnswer dataAnswer =
            page.Call("POST", "/TalCard/TalCard.GetData", "[" + std::to_string(id) + "]");
        const nlohmann::json data = nlohmann::json::parse(dataAnswer.Body, nullptr, false);
        std::optional<std::vector<std::uint8_t>> bytes;
        // The result is a pair: the Base64 text, then a code that must be 0. bytes stays empty
        // when any of this fails, and the size test below then ends the loop.
        if (dataAnswer.Status == 200 && data.contains("result") && data["result"].size() == 2 &&
            data["result"][1] == 0) {
            bytes = PageBase64Bytes(data["result"][0].get<std::string>());
        }
        // The length must match the one GetStatus announced: 1000 bytes offered and 998 decoded is
        // a failure. This comes before the file is opened, so a partial block leaves nothing on
        // disk.
        if (!bytes || static_cast<int>(bytes->size()) != size) {
            std::cerr << "taljscard-page: block " << id << " could not be fetched whole"
                      << std::endl;
            exitCode = 1;
            break;
        }
        // The fifth element names a key's file and is empty for a card's image, which makes
        // BlockFileName build a name from the pattern.
        const fs::path path = BlockFileName(options, result[4].get<std::string>(), *bytes);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
        // Closed before the test, because buffered bytes may reach the disk only now and a full
        // disk would otherwise go unnoticed.
        out.close();
        if (!out) {
            std::cerr << "taljscard-page: cannot write " << path << std::endl;
            exitCode = 1;
            break;
        }
        const bool keyFile = !result[4].get<std::string>().empty();
        std::cerr << (keyFile ? "fichier de la clé enregistré : " : "image enregistrée : ")
                  << path.string() << " (" << bytes->size() << " octets)" << std::endl;
        if (!keyFile) {
            // The program's check of the image, where it makes one (404 where it does not).
            const THttpAnswer check =
                page.Call("POST", "/TalCard/verify", "[" + std::to_string(id) + "]");
            const nlohmann::json verdict = nlohmann::json::parse(check.Body, nullptr, false);
            // Any other answer is passed over in silence: the image is already saved, so it still
            // counts and the exit status does not change.
            if (check.Status == 200 && verdict.contains("words") && verdict["words"].is_string()) {
                std::cerr << "vérification : " << verdict["words"].get<std::string>() << std::endl;
            }
        }
        ++saved;
        // The timeout runs from the last saved block, not from the start: with 60 seconds, each
        // save allows 60 more.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.TimeoutSeconds);
    }
    // Both answers are ignored, so the status the loop settled on is what the caller gets.
    // Disconnect goes first because it still needs the session that Logout ends.
    page.Call("POST", "/TalCard/TalCard.Disconnect");
    page.Logout();
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<TOptions> options = ParseOptions(argc, argv);
    if (!options) {
        return 2;
    }
    // The handlers only set the flag, which lets Run leave its loop and log out instead of being
    // killed midway.
    std::signal(SIGINT, [](int) { QuitRequested = 1; });
    std::signal(SIGTERM, [](int) { QuitRequested = 1; });
    try {
        return Run(*options);
    } catch (const std::exception& e) {
        // Errors thrown below end up here, such as RandomText finding no random bytes or a status
        // element of the wrong JSON type.
        std::cerr << "taljscard-page: " << e.what() << std::endl;
        return 1;
    }
}
