// taljscard-download: downloads the first tachograph card inserted (or already inserted) into a
// reader, with the card service's file list, and writes its download image to a file.
#include "core/ManualEventLoop.h"
#include "core/DurableFile.h"
#include "core/LocalTime.h"
#include "download/DarbSource1BCard.h"
#include "download/ServiceFileList.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tal;
using namespace tal::download;

const char* const Usage = R"(Usage: taljscard-download [options]
Downloads the first tachograph card inserted into a PC/SC reader (or already in one) and writes
its download image.
  --reader NAME      watch only this reader (default: every reader)
  --out FILE         where to write the image (default: CARDNUMBER_YYYYMMDD_HHMMSS.DDD)
  --timeout SECONDS  give up when no card comes within this time (default 60)
  --verbose          the download's log lines on standard error
  --help
Exit status: 0 written; 1 download failed; 2 usage or no reader; 3 no card in time.
)";

struct TOptions {
    std::optional<std::string> Reader;
    std::optional<std::string> Out;
    int TimeoutSeconds = 60;
    bool Verbose = false;
};

enum TExit { exOk = 0, exFailed = 1, exNoReader = 2, exNoCard = 3 };

// What the reading thread tells the main thread.
struct TOutcome {
    std::mutex Lock;
    std::condition_variable Changed;
    std::uint32_t Session = 0;
    bool Started = false;
    bool Finished = false;
    bool Succeeded = false;
    std::string CardNumber;
    std::string HolderName;
    std::vector<std::uint8_t> Image;
};

std::string DefaultFileName(const std::string& cardNumber) {
    std::string name;
    for (char c : cardNumber) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        }
    }
    if (name.empty()) {
        name = "card";
    }
    return name + core::FormatLocalTime(std::chrono::system_clock::now(), "_%Y%m%d_%H%M%S.DDD");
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
    core::TManualEventLoop loop;
    TOutcome outcome;
    TDarbSource1BCard source(loop, [&](const void*, const std::string& message) {
        if (options.Verbose) {
            std::cerr << message << std::endl;
        }
    });
    if (source.Watcher() == nullptr || source.ReaderCount() == 0) {
        std::cerr << "taljscard-download: no card reader is connected" << std::endl;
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

    source.OnEvent = [&](TDarbSource& src, TDarbSourceEventType evType, std::uint32_t session) {
        std::unique_lock lock(outcome.Lock);
        if (evType == dsetConnecting && !outcome.Started) {
            outcome.Started = true;
            outcome.Session = session;
            outcome.Changed.notify_all();
            return;
        }
        if (!outcome.Started || session != outcome.Session || outcome.Finished) {
            return; // only the first card is downloaded
        }
        lock.unlock();
        switch (evType) {
        case dsetIdentified: {
            src.ReadSessionFiles(session, ServiceFileList, 0, 0);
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
            std::cerr << std::endl;
            std::lock_guard relock(outcome.Lock);
            outcome.Image = std::move(image);
            outcome.Succeeded = true;
            outcome.Finished = true;
            outcome.Changed.notify_all();
            break;
        }
        case dsetError:
        case dsetDisconnected: {
            std::lock_guard relock(outcome.Lock);
            outcome.Finished = true;
            outcome.Changed.notify_all();
            break;
        }
        default:
            break;
        }
    };

    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    for (;;) {
        {
            std::lock_guard lock(outcome.Lock);
            if (outcome.Finished) {
                break;
            }
            if (!outcome.Started && std::chrono::steady_clock::now() - start >
                                        std::chrono::seconds(options.TimeoutSeconds)) {
                std::cerr << "taljscard-download: no card within " << options.TimeoutSeconds << " s"
                          << std::endl;
                return exNoCard;
            }
        }
        loop.WaitAndRunPending(50);
        const auto now = std::chrono::steady_clock::now();
        loop.Advance(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        last = now;
    }

    std::lock_guard lock(outcome.Lock);
    if (!outcome.Succeeded) {
        std::cerr << "taljscard-download: the card could not be downloaded" << std::endl;
        return exFailed;
    }
    const std::string path = options.Out.value_or(DefaultFileName(outcome.CardNumber));
    if (!WriteImageFile(path, outcome.Image)) {
        std::cerr << "taljscard-download: cannot write " << path << std::endl;
        return exFailed;
    }
    std::cerr << "Written: " << path << " (" << outcome.Image.size() << " bytes)" << std::endl;
    return exOk;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--help" || option == "-h") {
            std::cout << Usage;
            return exOk;
        } else if (option == "--reader" && hasValue) {
            options.Reader = argv[++i];
        } else if (option == "--out" && hasValue) {
            options.Out = argv[++i];
        } else if (option == "--timeout" && hasValue) {
            try {
                options.TimeoutSeconds = std::stoi(argv[++i]);
            } catch (const std::exception&) {
                options.TimeoutSeconds = -1;
            }
            if (options.TimeoutSeconds < 0) {
                std::cerr << "taljscard-download: --timeout takes a number of seconds" << std::endl;
                return exNoReader;
            }
        } else if (option == "--verbose") {
            options.Verbose = true;
        } else {
            std::cerr << "taljscard-download: unknown option or missing value: " << option
                      << " (see --help)" << std::endl;
            return exNoReader;
        }
    }
    return Run(options);
}
