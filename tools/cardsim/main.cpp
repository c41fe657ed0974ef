// tacho-card-sim: inserts one emulated tachograph card into a vpcd virtual reader of pcscd and
// keeps it inserted until SIGINT or SIGTERM (pulling the card out), or until a scripted removal.
#include "CardContent.h"
#include "CardImage.h"
#include "CardSigner.h"
#include "TachoCard.h"
#include "VpcdConnector.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tachosim;

// What the command line settles, passed from ParseOptions to Run. An empty optional means that the
// option was not given, and Run then leaves out the step that belongs to it.
struct TOptions {
    TGeneratorOptions Generator = DefaultGeneratorOptions(TCardKind::ckDriver);
    bool GeneratorCountsGiven = false;
    // When set, Run takes the card's content from this file and does not use Generator.
    std::optional<std::string> ImagePath;
    // Matters only together with ImagePath, as it is handed to ContentFromImage.
    bool Replay = true;
    TConnectorOptions Connector;
    std::optional<std::string> KeyPath;
    std::optional<std::string> PublicKeyPath;
    std::optional<std::string> WriteImagePath;
    TOverrunAnswer Overrun = TOverrunAnswer::oaWrongLength6700;
    std::vector<TFaultRule> Faults;
    bool NoTachographDF = false;
    bool NoInsert = false;
    std::optional<int> CardType;
    std::optional<std::string> RootPath;
    std::optional<std::string> RootsFolder;
    std::optional<TExtendedLength> ExtendedLength;
    // Connector.Atr starts with a default, so its value cannot show whether --atr was used; this
    // flag does.
    bool AtrGiven = false;
};

// Reads a decimal number between low and high, both included, and names the option in the error.
// stoi stops at the first character that is not a digit, so its count is compared with the text's
// length: "12x" gives 2 against 3 and is refused.
int ParseInt(const std::string& text, int low, int high, const std::string& option) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
        // stoi throws for a number beyond int. For 99999999999 the 0 set here differs from the
        // length 11, so the check below reports it like any other bad number.
        used = 0;
    }
    if (used != text.size() || value < low || value > high) {
        throw std::invalid_argument(option + " takes a number from " + std::to_string(low) +
                                    " to " + std::to_string(high));
    }
    return value;
}

// Works in two stages: callbacks store values while app.parse runs, then the code after it checks
// combinations and builds the generator settings that depend on several options. This lets options
// stand in any order. Bad input throws std::invalid_argument; a request for help ends the process.
TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    // Optional, so that a default can be told from a choice: --image with --generate driver is
    // refused even though driver is the default kind.
    std::optional<TCardKind> kind;
    // Option name and raw text of each count, kept until the kind and generation have set the
    // defaults that these override.
    std::vector<std::pair<std::string, std::string>> countOptions;
    std::optional<TCardGeneration> generation;
    std::optional<TCurve> curve;
    bool link = false;
    bool foreign = false;
    CLI::App app("Inserts one emulated tachograph card (first or second generation) into a virtual "
                 "reader of pcscd (vsmartcard-vpcd) and keeps it there until SIGINT or SIGTERM "
                 "pulls it out.",
                 "tacho-card-sim");
    // Each occurrence is checked as it is read, in command-line order (the last of --reader and
    // --port wins; --fail adds a rule each time), with the messages of this tool.
    auto withValue = [&](const char* name, const char* help,
                         std::function<void(const std::string&)> use) {
        app.add_option_function<std::string>(name, use, help)->trigger_on_parse();
    };
    withValue("--generate", "driver|workshop: a synthetic card (default: driver)",
              [&](const std::string& name) {
                  if (name != "driver" && name != "workshop") {
                      throw std::invalid_argument("--generate takes driver or workshop");
                  }
                  kind = name == "driver" ? TCardKind::ckDriver : TCardKind::ckWorkshop;
              });
    withValue("--generation",
              "1|2|2.2: a first-generation card, or a second-generation one of version 1 or 2, "
              "with both applications (default 1)",
              [&](const std::string& v) { generation = GenerationByName(v); });
    withValue("--curve",
              "p256|brainpoolP256r1|p384|brainpoolP384r1|brainpoolP512r1|p521: the curve of a "
              "second-generation card's keys (default p256)",
              [&](const std::string& v) { curve = CurveByName(v); });
    app.add_flag_callback(
        "--link-certificate", [&] { link = true; },
        "a second-generation card whose chain passes a link certificate");
    app.add_flag_callback(
        "--foreign-certificate", [&] { foreign = true; },
        "the card's certificates signed by another authority than its chain names (a card "
        "that is not genuine)");
    withValue("--write-root",
              "FILE: write the second-generation test PKI's root certificate, then go on",
              [&](const std::string& v) { options.RootPath = v; });
    withValue("--write-roots",
              "FOLDER: write the card's test roots there (test-gen1-root.bin, the first "
              "generation's root key; test-gen2-root.bin, the second's root certificate), a "
              "folder to check its downloads against (--roots), then go on",
              [&](const std::string& v) { options.RootsFolder = v; });
    withValue("--seed", "seed of the synthetic content (default 1)", [&](const std::string& v) {
        // The upper bound is the largest int, since ParseInt returns one.
        options.Generator.Seed = static_cast<std::uint32_t>(ParseInt(v, 0, 0x7FFFFFFF, "--seed"));
    });
    for (const char* name :
         {"--events", "--faults", "--activity", "--vehicles", "--places", "--calibrations"}) {
        // name is captured by value because the callback runs during app.parse, when this loop and
        // its variable are gone; countOptions still exists then.
        withValue(
            name, "record counts of EF Application_Identification",
            [&countOptions, name](const std::string& v) { countOptions.emplace_back(name, v); });
    }
    withValue("--image",
              "FILE: the files of a card download image; its signature records are replayed as "
              "the card's answers to PSO: COMPUTE DIGITAL SIGNATURE",
              [&](const std::string& v) { options.ImagePath = v; });
    app.add_flag_callback(
        "--no-replay", [&] { options.Replay = false; }, "sign with the emulator's key instead");
    withValue("--reader", "0|1: virtual reader (port 35963 + N; default 0)",
              [&](const std::string& v) {
                  options.Connector.Port = VpcdFirstPort + ParseInt(v, 0, 1, "--reader");
              });
    withValue("--port", "another vpcd port", [&](const std::string& v) {
        options.Connector.Port = ParseInt(v, 1, 65535, "--port");
    });
    withValue("--atr", "HEX: answer to reset (default the French driver card ATR)",
              [&](const std::string& v) {
                  options.Connector.Atr = ParseHexBytes(v);
                  options.AtrGiven = true;
              });
    withValue("--extended-length",
              "BYTES: a card that takes extended APDUs of up to BYTES bytes each way (status "
              "word included; 263 to 65535), which its ATR (unless --atr gives another) and "
              "EF ATR/INFO announce",
              [&](const std::string& v) {
                  const auto bytes =
                      static_cast<std::size_t>(ParseInt(v, 263, 65535, "--extended-length"));
                  options.ExtendedLength = TExtendedLength{bytes, bytes};
              });
    withValue("--key", "FILE: RSA-1024 private key (PEM) to sign with (default: a fresh one)",
              [&](const std::string& v) { options.KeyPath = v; });
    withValue("--public-key", "FILE: write the signing key's public half as PEM, then go on",
              [&](const std::string& v) { options.PublicKeyPath = v; });
    withValue("--write-image",
              "FILE: write the card's download image (data and signatures), then go on",
              [&](const std::string& v) { options.WriteImagePath = v; });
    withValue("--overrun", "6700|6Cxx: answer to a READ BINARY past the end of a file",
              [&](const std::string& answer) {
                  if (answer == "6700") {
                      options.Overrun = TOverrunAnswer::oaWrongLength6700;
                  } else if (answer == "6Cxx" || answer == "6cxx" || answer == "6CXX") {
                      options.Overrun = TOverrunAnswer::oaExactLength6Cxx;
                  } else {
                      throw std::invalid_argument("--overrun takes 6700 or 6Cxx");
                  }
              });
    withValue("--fail",
              "[G1:|G2:]FID[/CMD]:SW: answer SW to CMD (select, read, hash, sign, update; default "
              "all) on file FID (in the application named, default both), e.g. --fail "
              "0504/read:6581 or --fail G2:0502/sign:6985; SW flip with /sign answers the "
              "signature with one bit flipped (repeatable)",
              [&](const std::string& v) { options.Faults.push_back(ParseFaultRule(v)); });
    withValue("--remove-after", "pull the card out right after answering N commands",
              [&](const std::string& v) {
                  // 0 means no removal to the connector, so the lowest number accepted here is 1.
                  options.Connector.RemoveAfterCommands = ParseInt(v, 1, 1000000, "--remove-after");
              });
    withValue("--stall-after",
              "answer N commands, then answer no more with the card left in (a card that hangs)",
              [&](const std::string& v) {
                  options.Connector.StallAfterCommands =
                      ParseInt(v, 1, 1000000, "--stall-after");
              });
    withValue("--delay-ms", "wait N ms before each answer", [&](const std::string& v) {
        options.Connector.DelayMs = ParseInt(v, 0, 600000, "--delay-ms");
    });
    withValue("--pace",
              "answer at a real card's pace: real (4 ms a command, 40 us a byte, 1.5 ms an extra "
              "T=1 block past an IFSD of 254, 50 ms a signature), or "
              "COMMAND_US,BYTE_US,BLOCK_US,SIGNATURE_US,IFSD",
              [&](const std::string& v) { options.Connector.Pace = ParseCardPace(v); });
    app.add_flag_callback(
        "--no-insert", [&] { options.NoInsert = true; },
        "write what is asked (--write-image, --write-roots, ...), then end without inserting the "
        "card");
    app.add_flag_callback(
        "--no-tacho-df", [&] { options.NoTachographDF = true; },
        "a card without the tachograph application");
    withValue("--card-type", "report card type N in EF Application_Identification",
              [&](const std::string& v) { options.CardType = ParseInt(v, 0, 255, "--card-type"); });
    app.add_flag_callback(
        "--trace",
        [&] {
            // Setting the function is what turns tracing on: the connector tests it before it
            // formats any bytes.
            options.Connector.Trace = [](const std::string& line) { std::cerr << line << '\n'; };
        },
        "every APDU and answer on standard error");
    // The callbacks run inside parse, while the locals they hold by reference are alive. The
    // std::invalid_argument they throw is not a CLI11 error, so it passes both handlers and
    // reaches main with its own text.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // CallForHelp is itself a ParseError, so its handler has to stand first. app.exit prints
        // the help text and returns the status to end with.
        std::exit(app.exit(help));
    } catch (const CLI::ParseError& error) {
        throw std::invalid_argument(std::string(error.what()) + " (see --help)");
    }
    // An image brings its own files, so the options that choose a synthetic card's kind or record
    // counts contradict it. The count options share this message.
    if (options.ImagePath && (kind || !countOptions.empty())) {
        throw std::invalid_argument("--image and --generate exclude each other");
    }
    if (options.ImagePath && (generation || curve || link)) {
        throw std::invalid_argument("--image and --generation, --curve, --link-certificate "
                                    "exclude each other");
    }
    // Decided after parsing, so a given ATR is kept whether --atr stands before or after
    // --extended-length.
    if (options.ExtendedLength && !options.AtrGiven) {
        options.Connector.Atr = ParseHexBytes(ExtendedLengthAtrHex);
    }
    // Parsing wrote the seed straight into the generator options, which the next assignment
    // replaces as a whole; it has to be carried over.
    const std::uint32_t seed = options.Generator.Seed;
    options.Generator = DefaultGeneratorOptions(kind.value_or(TCardKind::ckDriver));
    options.Generator.Seed = seed;
    options.Generator.Generation = generation.value_or(TCardGeneration::cgFirst);
    // The second application's counts depend on kind and generation, so both must be set by now.
    if (options.Generator.Generation != TCardGeneration::cgFirst) {
        options.Generator.G2 =
            DefaultG2Counts(options.Generator.Kind, options.Generator.Generation);
    }
    options.Generator.Curve = curve.value_or(TCurve::cvNistP256);
    options.Generator.LinkCertificate = link;
    options.Generator.ForeignCardCertificate = foreign;
    // Applied last, over the defaults, in command-line order: --events 5 --events 9 leaves 9.
    for (const auto& [option, text] : countOptions) {
        const int count = ParseInt(text, 0, 65535, option);
        if (option == "--events") {
            options.Generator.EventsPerType = count;
        } else if (option == "--faults") {
            options.Generator.FaultsPerType = count;
        } else if (option == "--activity") {
            options.Generator.ActivityLength = count;
        } else if (option == "--vehicles") {
            options.Generator.Vehicles = count;
        } else if (option == "--places") {
            options.Generator.Places = count;
        } else {
            // Stands for --calibrations, the one name left of those registered above. A new count
            // option needs a branch of its own, or it would land here.
            options.Generator.Calibrations = count;
        }
    }
    return options;
}

// Replaces an existing file. A failed open also leaves the stream in a failed state, so the single
// check after the write covers both.
void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and pulls the card out.
class TSignalWatch {
public:
    // The thread uses the connector by reference, so the connector must outlive the watch.
    // sigtimedwait relies on the signals being blocked, which main does before this object exists.
    explicit TSignalWatch(TVpcdConnector& connector)
        : FThread([this, &connector] {
              sigset_t signals;
              sigemptyset(&signals);
              sigaddset(&signals, SIGINT);
              sigaddset(&signals, SIGTERM);
              // 200 ms. Waiting in slices lets the thread look at FDone when no signal comes; the
              // destructor waits about one slice at most.
              const timespec poll{0, 200 * 1000 * 1000};
              while (!FDone) {
                  // The result is the signal's number, or -1 when the slice ran out or the wait
                  // was interrupted, and then the loop goes on.
                  if (sigtimedwait(&signals, nullptr, &poll) > 0) {
                      connector.Stop();
                      return;
                  }
              }
          }) {}
    ~TSignalWatch() {
        // Must come before the join: without a signal the thread ends only when it sees this flag.
        FDone = true;
        FThread.join();
    }
    TSignalWatch(const TSignalWatch&) = delete;
    TSignalWatch& operator=(const TSignalWatch&) = delete;

private:
    // Declared before FThread because members are initialised in this order and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> FDone{false};
    std::thread FThread;
};

// Builds the card, writes the files asked for, then inserts the card and serves it until it is
// out. Returns the exit status: 0 for a requested end, 1 when the reader closed the connection.
// Other failures are thrown to main.
int Run(const TOptions& options) {
    // The card keeps a reference to the signer. Declared first, the signer is destroyed after the
    // card.
    const TCardSigner signer = options.KeyPath ? TCardSigner(*options.KeyPath) : TCardSigner();
    TCardContent content =
        options.ImagePath
            ? ContentFromImage(ParseCardImage(ReadBinaryFile(*options.ImagePath)), options.Replay)
            : GenerateCard(options.Generator, signer);
    // This switch and the card type are set before anything is written, so ImageOfCard is given
    // the content with both changes.
    content.HasTachographDF = !options.NoTachographDF;
    if (options.CardType) {
        // ParseInt has limited the value to 0 to 255, so the cast loses nothing.
        SetCardType(content, static_cast<std::uint8_t>(*options.CardType));
    }
    if (options.PublicKeyPath) {
        WriteTextFile(*options.PublicKeyPath, signer.PublicKeyPem());
    }
    if (options.RootPath) {
        // Without a certificate this ends in an error rather than leaving an empty file behind.
        if (content.G2RootCertificate.empty()) {
            throw std::runtime_error("--write-root: the card has no second-generation test PKI");
        }
        WriteBinaryFile(*options.RootPath, content.G2RootCertificate);
    }
    if (options.RootsFolder) {
        // The first generation's key decides whether there is a test PKI at all; the second file
        // is written only if the card has that root too.
        if (content.G1RootKey.empty()) {
            throw std::runtime_error("--write-roots: a card loaded from an image has no test PKI");
        }
        // Creates missing parent folders as well and accepts a folder that already exists.
        std::filesystem::create_directories(*options.RootsFolder);
        WriteBinaryFile(*options.RootsFolder + "/test-gen1-root.bin", content.G1RootKey);
        if (!content.G2RootCertificate.empty()) {
            WriteBinaryFile(*options.RootsFolder + "/test-gen2-root.bin",
                            content.G2RootCertificate);
        }
    }
    // Needs the content whole, so it has to stay ahead of the move into the card below.
    if (options.WriteImagePath) {
        WriteBinaryFile(*options.WriteImagePath, SerializeCardImage(ImageOfCard(content, signer)));
    }
    if (options.NoInsert) {
        return 0;
    }

    // Comes after the image has been written, so the EFs added to the master file here are not in
    // the content that ImageOfCard received.
    if (options.ExtendedLength) {
        AnnounceExtendedLength(content, *options.ExtendedLength);
    }
    // content is moved from and must not be used after this line; card.Content() gives access to
    // it.
    TTachoCard card(std::move(content), signer);
    card.SetOverrunAnswer(options.Overrun);
    for (const TFaultRule& rule : options.Faults) {
        card.AddFault(rule);
    }
    // What a downloader writes back, as the card now holds it.
    card.OnUpdate = [](std::uint16_t fileId, bool secondApplication,
                       const std::vector<std::uint8_t>& written) {
        // Four hex digits hold any 16-bit identifier, so 0x050E prints as 050E and fits with its
        // terminator.
        char file[8];
        std::snprintf(file, sizeof file, "%04X", fileId);
        std::cerr << "tacho-card-sim: EF " << file << " of DF "
                  << (secondApplication ? "Tachograph_G2" : "Tachograph")
                  << " written: " << FormatHexBytes(written);
        // Four bytes are shown as a time too, read as big-endian seconds since 1970: 00 01 51 80
        // is 86400, or 1970-01-02 00:00:00 UTC. Other lengths are shown as hex alone.
        if (written.size() == 4) {
            // Widened to unsigned before shifting: a byte would be promoted to int, and a first
            // byte of 80 or more shifted by 24 would not fit there.
            const std::time_t seconds = static_cast<std::time_t>(
                std::uint32_t{written[0]} << 24 | std::uint32_t{written[1]} << 16 |
                std::uint32_t{written[2]} << 8 | written[3]);
            char text[32];
            std::tm utc{};
            ::gmtime_r(&seconds, &utc);
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
            std::cerr << " (" << text << ")";
        }
        std::cerr << std::endl;
    };
    TVpcdConnector connector(card, options.Connector);
    // Keeps trying for ten seconds, then throws. The watch does not run yet, so a signal that
    // arrives meanwhile stays pending until the watch takes it.
    connector.Connect(10000);
    std::cerr << "tacho-card-sim: card inserted (vpcd port " << options.Connector.Port << ")"
              << std::endl;
    TServeEnd end;
    {
        // Lives just as long as Serve runs. Its destructor joins the thread at the end of this
        // block, so Stop cannot be called on the connector later, when it is being destroyed.
        TSignalWatch signalWatch(connector);
        end = connector.Serve();
    }
    switch (end) {
    case TServeEnd::seStopped:
        std::cerr << "tacho-card-sim: card pulled out" << std::endl;
        return 0;
    case TServeEnd::seRemovedAfterCommands:
        // The number covers answered APDUs; power, reset and ATR frames are not counted.
        std::cerr << "tacho-card-sim: card pulled out after " << connector.CommandsAnswered()
                  << " commands" << std::endl;
        return 0;
    // Nobody asked for this end, so it leaves the switch for the message and the failure status
    // below.
    case TServeEnd::sePeerClosed:
        break;
    }
    std::cerr << "tacho-card-sim: the reader closed the connection (pcscd stopped?)" << std::endl;
    return 1;
}

} // namespace

// Ends with 2 when the command line cannot be used and with 1 when the run itself fails; otherwise
// the status is the one Run returns.
int main(int argc, char** argv) {
    // Blocked before any thread starts, so only the signal watch receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later inherit this mask. Without it the default action of SIGINT would end
    // the process before the watch could pull the card out.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared outside the try blocks because parsing and running are caught apart, each with its
    // own exit status.
    TOptions options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tacho-card-sim: " << e.what() << std::endl;
        return 2;
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::cerr << "tacho-card-sim: " << e.what() << std::endl;
        return 1;
    }
}
