// taljscard-download: downloads the first tachograph card inserted (or already inserted) into a
// reader, with the card service's file list, and writes its download image to a file.
#include "ToolParts.h"
#include "core/DurableFile.h"
#include "core/LocalTime.h"
#include "core/RealTimeEventLoop.h"
#include "download/DarbSource1BCard.h"
#include "download/ServiceFileList.h"
#include "host/PcscDiagnosis.h"
#include "report/CardReportJson.h"
#include "report/ImageFileName.h"
#include "verify/ImageVerifier.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

using namespace tal;
using namespace tal::download;
using namespace tal::tool;

const char* const Description =
    "Downloads the first tachograph card inserted into a PC/SC reader (or already in one) and "
    "writes its download image.";
const char* const ExitStatus =
    "Exit status: 0 written (and verified, when asked); 1 download failed; 2 usage or no reader; "
    "3 no card in time; 4 the image's signatures or certificates do not hold, or could not be "
    "checked (the image is written all the same).\n";

// Where the image goes: into a folder under the conventional name, or to the file named.
struct TTarget {
    fs::path Path = ".";
    bool Folder = true;
};

struct TOptions {
    std::optional<std::string> Reader;
    TTarget Out;
    std::string NamePattern{report::DefaultImageNamePattern};
    int TimeoutSeconds = 60;
    bool Verbose = false;
    bool Verify = false;
    std::optional<std::string> Roots;
    TFileSelection Files = TFileSelection::fsWholeCard;
    bool UpdateCard = true;
    bool Report = false;
};

// The card report of an image on standard output, as JSON; false for an image that names no
// card.
bool PrintReport(const std::vector<std::uint8_t>& image, report::TReportContext context) {
    const std::optional<report::TCardReport> card = report::CardReportOfImage(image);
    if (!card) {
        std::cerr << "taljscard-download: the image names no card" << std::endl;
        return false;
    }
    context.Now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::cout << report::CardReportJson(*card, context) << std::endl;
    return true;
}

// What the reading thread tells the main thread.
struct TOutcome {
    std::mutex Lock;
    std::uint32_t Session = 0;
    bool Started = false;
    bool Finished = false;
    bool Succeeded = false;
    std::string CardNumber;
    std::string HolderName;
    std::vector<std::uint8_t> Image;
    // What the card was told once the image was written.
    bool UpdateAnswered = false;
    TCardDownloadUpdate Update;
};

// How long the card may take to be told it was downloaded (connected again, three commands per
// application).
constexpr auto UpdateWait = std::chrono::seconds(20);

bool FolderWritable(const fs::path& folder) {
#ifdef _WIN32
    return ::_waccess(folder.c_str(), 2) == 0;
#else
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

// --out as given: an existing folder, or a file in one; the reason when the image could not be
// written there, known before the card is read rather than after.
std::optional<TTarget> TargetOf(const std::string& out, std::string& problem) {
    TTarget target{fs::path(out), true};
    std::error_code error;
    if (!fs::is_directory(target.Path, error)) {
        target.Folder = false;
        if (!target.Path.has_filename()) {
            problem = out + " is no folder";
            return std::nullopt;
        }
    }
    const fs::path folder = target.Folder ? target.Path
                            : target.Path.parent_path().empty() ? fs::path(".")
                                                                : target.Path.parent_path();
    if (!fs::is_directory(folder, error)) {
        problem = "no folder " + folder.string();
        return std::nullopt;
    }
    if (!FolderWritable(folder)) {
        problem = "cannot write into " + folder.string();
        return std::nullopt;
    }
    return target;
}

// The file the image goes to: the one named, or a free conventional name in the folder.
fs::path ImagePath(const TOptions& options, const std::vector<std::uint8_t>& image) {
    if (!options.Out.Folder) {
        return options.Out.Path;
    }
    const std::optional<report::TCardReport> card = report::CardReportOfImage(image);
    return report::FreeFileName(options.Out.Path,
                                report::ImageFileName(options.NamePattern, card ? &*card : nullptr,
                                                      std::chrono::system_clock::now()));
}

// Written beside the target and renamed over it, durably, so a reader never sees half an image
// and a power cut never leaves one. False (with the reason on standard error) when it fails.
bool WriteImageFile(const std::string& path, const std::vector<std::uint8_t>& image) {
    try {
        core::ReplaceFileDurably(path, std::string(image.begin(), image.end()), 0644,
                                 "the download image");
        return true;
    } catch (const std::exception& e) {
        std::cerr << "taljscard-download: " << e.what() << std::endl;
        return false;
    }
}

int Run(const TOptions& options) {
    core::TRealTimeEventLoop loop;
    TOutcome outcome;
    TDarbSource1BCard source(loop, [&](const void*, const std::string& message) {
        if (options.Verbose) {
            std::cerr << message << std::endl;
        }
    });
    if (source.Watcher() == nullptr || source.ReaderCount() == 0) {
        // A stopped service is not a missing reader: each is said as the program says it.
        const std::string serviceAlert = host::DiagnosePcscServiceInDetail();
        std::cerr << "taljscard-download: "
                  << (serviceAlert.empty() ? "no card reader is connected" : serviceAlert)
                  << std::endl;
        return exNoReader;
    }
    if (options.Reader) {
        if (!source.Watcher()->IsReaderKnown(*options.Reader)) {
            std::cerr << "taljscard-download: no reader named '" << *options.Reader << "'"
                      << std::endl;
            return exNoReader;
        }
        source.Watcher()->DeselectAllReaders();
        source.Watcher()->SetReaderSelected(*options.Reader, true);
    }

    // Only the first card is downloaded; any other is identified only.
    source.SetFileListPolicy([&](std::uint32_t session) {
        std::lock_guard lock(outcome.Lock);
        return session == outcome.Session ? std::string(FileListOf(options.Files)) : std::string();
    });
    source.OnEvent = [&](TDarbSource& src, TDarbSourceEventType evType, std::uint32_t session) {
        std::unique_lock lock(outcome.Lock);
        if (evType == dsetConnecting && !outcome.Started) {
            outcome.Started = true;
            outcome.Session = session;
            return;
        }
        if (outcome.Started && session == outcome.Session &&
            (evType == dsetCardUpdated || (evType == dsetDisconnected && outcome.Finished))) {
            outcome.Update = evType == dsetCardUpdated
                                 ? src.GetSessionCardUpdate(session)
                                 : TCardDownloadUpdate{false, "carte retirée avant l'écriture"};
            outcome.UpdateAnswered = true;
            return;
        }
        if (!outcome.Started || session != outcome.Session || outcome.Finished) {
            return; // only the first card is downloaded
        }
        lock.unlock();
        switch (evType) {
        case dsetIdentified: {
            std::string number;
            std::string holder;
            src.GetSessionIdentifier(session, number);
            src.GetSessionHolderName(session, holder);
            std::cerr << "Holder: " << holder << "\nCard number: " << number << std::endl;
            std::lock_guard relock(outcome.Lock);
            outcome.CardNumber = number;
            outcome.HolderName = holder;
            break;
        }
        case dsetProgress:
            std::cerr << "\rProgress: " << src.GetSessionProgress(session) << "%" << std::flush;
            break;
        case dsetDataAvailable: {
            std::vector<std::uint8_t> image;
            src.WriteSessionData(session, image);
            // The card's own figure stops short of the end (its last files are small): the
            // image being in is the whole of it.
            std::cerr << "\rProgress: 100%" << std::endl;
            std::lock_guard relock(outcome.Lock);
            outcome.Image = std::move(image);
            outcome.Succeeded = true;
            outcome.Finished = true;
            break;
        }
        case dsetError:
        case dsetDisconnected: {
            std::lock_guard relock(outcome.Lock);
            outcome.Finished = true;
            break;
        }
        default:
            break;
        }
    };

    // The watch and the reading thread's events run on this thread until the first card is done
    // or none came in time.
    std::cerr << "Waiting up to " << options.TimeoutSeconds << " s for a card in "
              << (options.Reader ? "the reader " + *options.Reader : std::string("any reader"))
              << std::endl;
    const auto start = std::chrono::steady_clock::now();
    bool noCardInTime = false;
    loop.RunUntil(
        [&] {
            std::lock_guard lock(outcome.Lock);
            noCardInTime = !outcome.Started && std::chrono::steady_clock::now() - start >
                                                   std::chrono::seconds(options.TimeoutSeconds);
            return outcome.Finished || noCardInTime;
        },
        std::chrono::hours(24 * 365));
    if (noCardInTime) {
        std::cerr << "taljscard-download: no card within " << options.TimeoutSeconds << " s"
                  << std::endl;
        return exNoCard;
    }

    std::unique_lock lock(outcome.Lock);
    if (!outcome.Succeeded) {
        std::cerr << "taljscard-download: the card could not be downloaded" << std::endl;
        return exFailed;
    }
    const std::string path = ImagePath(options, outcome.Image).string();
    if (!WriteImageFile(path, outcome.Image)) {
        std::cerr << "taljscard-download: cannot write " << path << std::endl;
        return exFailed;
    }
    std::cerr << "Written: " << path << " (" << outcome.Image.size() << " bytes)" << std::endl;
    report::TReportContext context;
    std::string verdict;
    const int status = options.Verify ? CheckImage(outcome.Image, options.Roots, &verdict) : exOk;
    if (options.Verify) {
        context.Verified = status == exOk;
        context.VerdictWords = verdict;
    }
    context.Update = options.UpdateCard ? report::TUpdateState::usNotAsked
                                        : report::TUpdateState::usOff;
    // The image is on disk, flushed: the card may now be told it was downloaded. A card that
    // cannot be told is a warning, not a failed download.
    if (options.UpdateCard && source.RecordCardDownload(outcome.Session)) {
        lock.unlock();
        loop.RunUntil(
            [&] {
                std::lock_guard relock(outcome.Lock);
                return outcome.UpdateAnswered;
            },
            UpdateWait);
        lock.lock();
        if (!outcome.UpdateAnswered) {
            outcome.Update = {false, "la carte ne répond pas"};
        }
        std::cerr << (outcome.Update.Written ? "Card told of its download"
                                             : "Warning: the card was not told of its download: " +
                                                   outcome.Update.Problem)
                  << std::endl;
        context.Update = outcome.Update.Written ? report::TUpdateState::usWritten
                                                : report::TUpdateState::usFailed;
        context.UpdateProblem = outcome.Update.Problem;
    }
    if (options.Report && !PrintReport(outcome.Image, context)) {
        return exFailed;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    std::string reader;
    std::string out;
    CLI::App app(Description, "taljscard-download");
    app.set_version_flag("--version", std::string("taljscard-download ") + TAL_VERSION);
    app.add_option("--reader", reader, "watch only this reader (default: every reader)");
    app.add_option("--out", out,
                   "the file to write the image to, or the folder to write it into under the "
                   "name --name-pattern gives (default: the current folder)");
    app.add_option("--name-pattern", options.NamePattern,
                   "the image's file name in a folder: {date} (YYYYMMDD), {time} (HHMM), "
                   "{surname}, {card} and any other text")
        ->capture_default_str();
    app.add_option("--timeout", options.TimeoutSeconds,
                   "give up when no card comes within this many seconds")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    app.add_flag("--verbose", options.Verbose, "the download's log lines on standard error");
    app.add_flag("--verify", options.Verify,
                 "check the image's certificate chain and signatures once it is written");
    std::string check;
    app.add_option("--check", check, "check a saved image's certificates and signatures, then end");
    std::string roots;
    app.add_option("--roots", roots,
                   "the folder of root keys and certificates to check against (default: the "
                   "European root of the first generation, built in)");
    std::string fileList = "whole";
    app.add_option("--file-list", fileList,
                   "whole: every file a download takes; original: the files of the images older "
                   "back offices know (no Card_Download, Current_Usage or Calibration)")
        ->check(CLI::IsMember({"whole", "original"}))
        ->capture_default_str();
    bool printReport = false;
    app.add_flag("--report", printReport,
                 "print the card report (holder, card, expiry, last download before this one, "
                 "verdict, the image's SHA-256) as JSON on standard output; with --check, of the "
                 "saved image");
    bool noUpdate = false;
    app.add_flag("--no-update", noUpdate,
                 "do not write the download's date to the card (a driver card's last download, "
                 "a workshop card's calibration count)");
    bool chooseReader = false;
    app.add_flag("--choose-reader", chooseReader,
                 "choose the reader in a dialog (needs a display), then download from it");
    app.footer(ExitStatus);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? exOk : exUsage;
    }
    if (app.count("--roots") > 0) {
        options.Roots = roots;
    }
    options.Files = FileSelectionByName(fileList).value_or(TFileSelection::fsWholeCard);
    options.UpdateCard = !noUpdate;
    options.Report = printReport;
    if (app.count("--check") > 0) {
        std::ifstream in(check, std::ios::binary);
        if (!in) {
            std::cerr << "taljscard-download: cannot read " << check << std::endl;
            return exFailed;
        }
        // No more than one byte past the largest card's download is read: the check refuses
        // such a file by its size alone.
        std::vector<std::uint8_t> image(verify::LargestCardImage + 1);
        in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
        image.resize(static_cast<std::size_t>(in.gcount()));
        std::string verdict;
        const int status = CheckImage(image, options.Roots, &verdict);
        if (printReport) {
            report::TReportContext context;
            context.Verified = status == exOk;
            context.VerdictWords = verdict;
            if (!PrintReport(image, context)) {
                return exFailed;
            }
        }
        return status;
    }
    if (app.count("--reader") > 0) {
        options.Reader = reader;
    }
    if (chooseReader) {
        if (const std::optional<int> ended = ChooseReaderByDialog(argc, argv, options.Reader)) {
            return *ended;
        }
    }
    if (const std::string problem = report::ImageNamePatternProblem(options.NamePattern);
        !problem.empty()) {
        std::cerr << "taljscard-download: " << problem << std::endl;
        return exUsage;
    }
    if (app.count("--out") > 0) {
        std::string problem;
        const std::optional<TTarget> target = TargetOf(out, problem);
        if (!target) {
            std::cerr << "taljscard-download: " << problem << std::endl;
            return exUsage;
        }
        options.Out = *target;
    }
    return Run(options);
}
