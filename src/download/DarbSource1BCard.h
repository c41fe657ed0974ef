// The data source for first-generation tachograph cards in PC/SC readers: a reader watcher
// polls every reader on the event loop; each inserted card opens a reading session run by its
// own reading thread, whose events become the source's events.
#pragma once

#include "card/CardWatch2.h"
#include "core/EventLoop.h"
#include "download/DarbSources.h"
#include "download/ThreadLectureCarte.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tal::download {

// Reports every card with an ATR, whatever the ATR, and every departure.
class TCardWatchTal : public card::TCardWatch2 {
public:
    explicit TCardWatchTal(core::IEventLoop* loop) : TCardWatch2(loop) {}
    void DoSelectedStateChange() override;
};

class TDarbSource1BCard : public TDarbSource1b {
public:
    // How often the source tries to reach the smart-card service again while it has none (it
    // stopped or restarted: pcscd restarts on upgrades and, socket-activated, exits when idle;
    // nothing announces its return) or while the service lists no reader.
    static constexpr int ServiceRetryPeriodMs = 2000;
    // How long a command may wait for the card's answer: a real card answers within a second
    // (a signature), a reader's waiting-time extensions included. Past it the download has
    // failed; the command itself may go on blocking its thread.
    static constexpr std::chrono::seconds CommandDeadline{15};
    void SetCommandDeadline(std::chrono::milliseconds deadline) { FCommandDeadline = deadline; }
    // Asks every reading thread to stop and waits for them at most this long; false when one
    // is still blocked in a command (pcsc-lite may not interrupt it): the program ending then
    // leaves it behind rather than wait.
    bool StopReadings(std::chrono::milliseconds wait);
    static constexpr const char* ServiceGoneLine = "Service carte à puce (PC/SC) arrêté";
    static constexpr const char* ServiceBackLine = "Service carte à puce (PC/SC) de retour";

    // Starts watching at once; the log handler is set first so that it hears the reader count.
    explicit TDarbSource1BCard(core::IEventLoop& loop, TLogEvent onLog = {});
    // Asks every reading thread to stop and waits for each before releasing the watcher.
    ~TDarbSource1BCard() override;

    TLogEvent OnLog;
    // Where the steps of each reading go (each file read, hashed, signed; the reader used): to
    // OnLog as well unless this is set. A program whose log is read by support sets it to keep
    // them out.
    TLogEvent OnDetail;

    // Re-reads the readers when no reading thread is at work; starts watching afresh when there
    // is no watcher or the watcher lost its context. Loop thread only.
    void RestartWatching();
    int ReaderCount();
    // A page has connected: every card that sits in a reader and was read without a page's file
    // list (identification only, its session waiting for the removal or already ended) is read
    // again, as if just inserted. A card being read, or read with a file list, is left alone.
    // Loop thread only.
    void ReadCardsWaitingForThePage();
    TCardWatchTal* Watcher() const { return FWatcher.get(); }
    int SessionCount();

    // The files to read from a card once it is identified, asked by the card's reading thread
    // right after dsetIdentified (the receivers have seen the card's identity by then), with the
    // card's session. An empty answer reads none: the card is identified only and its session
    // waits for the removal. No policy reads none. Set before the first card comes. The thread
    // also asks it once before identification, only to learn whether the identification files
    // will be signed (they are then hashed and signed as they are read); the later answer
    // decides what is read.
    using TFileListPolicy = std::function<std::string(std::uint32_t sessionID)>;
    void SetFileListPolicy(TFileListPolicy policy) { FFileListPolicy = std::move(policy); }
    std::string FileListFor(std::uint32_t sessionID) const {
        return FFileListPolicy ? FFileListPolicy(sessionID) : std::string();
    }

    // The reader choice that the reading threads' card components offer through their
    // SelectReaderWithDialog (the program's reader dialog on a desktop). None keeps the
    // component's own, which chooses no reader. Set before the first card comes.
    using TReaderChoice = std::function<std::string(const std::string& currentReaderName)>;
    void SetReaderChoice(TReaderChoice choice) { FReaderChoice = std::move(choice); }
    const TReaderChoice& ReaderChoice() const { return FReaderChoice; }

    // The clock of the reading threads' removal wait; tests replace it (before any card comes)
    // to let the wait run out without waiting.
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    void SetClock(TClock clock) { FClock = std::move(clock); }
    std::chrono::steady_clock::time_point Now() const { return FClock(); }

    // Called by the reading threads, on their own threads.
    void ThreadLog(const void* sender, const std::string& message);
    void ThreadDetail(const void* sender, const std::string& message);
    void ThreadEvent(TThreadLectureCarte& thread, TDarbSourceEventType evType);

    std::uint16_t GetSourceFlags() override { return 0x00BF; }
    int WriteSessionData(std::uint32_t sessionID, std::vector<std::uint8_t>& stream) override;
    void GetSessionIdentifier(std::uint32_t sessionID, std::string& text) override;
    void ReadSessionFiles(std::uint32_t sessionID, const std::string& fileList, double periodStart,
                          double periodEnd) override;
    double GetPeriodStart() override { return 0; }
    double GetPeriodEnd() override { return 0; }
    void GetSessionDeviceName(std::uint32_t sessionID, std::string& text) override;
    void GetSessionKindText(std::uint32_t sessionID, std::string& text) override;
    void GetSessionHolderName(std::uint32_t sessionID, std::string& text) override;
    std::int32_t GetSessionProgress(std::uint32_t sessionID) override;
    std::string GetSessionFailure(std::uint32_t sessionID) override;
    std::string GetSessionWarning(std::uint32_t sessionID) override;
    bool RecordCardDownload(std::uint32_t sessionID) override;
    TCardDownloadUpdate GetSessionCardUpdate(std::uint32_t sessionID) override;

private:
    struct TSessionLecture1BCard {
        std::string FCardNumber;
        std::string FHolderName;
        std::shared_ptr<TThreadLectureCarte> FThread;
        std::int32_t FProgress = 0;
        std::vector<std::uint8_t> FImage;
        std::string FFailure;
        TCardDownloadUpdate FCardUpdate;
        std::string FWarning;
        bool FStalled = false; // its command passed the deadline: the failure is said
    };
    // Each period: a reading whose command passed the deadline has failed.
    void FailStalledReadings();

    void StartWatching();
    // Watches the readers of a watcher that has its context; drops it when it lists none.
    void WatchIfReaders();
    // After a new watcher took its scope: tells that a lost service is back, then watches.
    void WatchWithNewContext();
    // The retry timer's tick: notices a service that went away and, once every reading thread
    // has ended, watches again as soon as the service answers with readers.
    void RetryWatching();
    void CardFound(card::TCardWatch2& sender, const pcsc::TAtr* atr, const std::string& readerName);
    // Session lookup; FSessionsLock must be held.
    TSessionLecture1BCard* FindSession(std::uint32_t sessionID);
    std::uint32_t NewSessionId();
    // Joins the threads whose body has ended; true when none is left at work.
    bool ReapThreads();

    core::IEventLoop& FLoop;
    std::unique_ptr<TCardWatchTal> FWatcher;
    std::unique_ptr<core::TTimer> FRetryTimer;
    // "No reader" is logged once per state: each page's Connect looks again, and a flood of
    // them would fill the log with the same line. The repeats are counted and told once a
    // reader is there.
    bool FNoReaderSaid = false;
    int FNoReaderRepeats = 0;
    TClock FClock = std::chrono::steady_clock::now;
    std::chrono::milliseconds FCommandDeadline = CommandDeadline;
    TFileListPolicy FFileListPolicy;
    TReaderChoice FReaderChoice;
    bool FServiceLost = false;
    std::mutex FSessionsLock;
    std::vector<std::unique_ptr<TSessionLecture1BCard>> FSessions;
    std::uint32_t FLastSessionId = 0;
    // Every thread started, until it has ended and been joined (loop thread only).
    std::vector<std::shared_ptr<TThreadLectureCarte>> FThreads;
};

} // namespace tal::download
