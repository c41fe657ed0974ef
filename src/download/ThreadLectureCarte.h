// The reading thread of one inserted card: connects to it and, inside one transaction, runs the
// download procedures of the tachograph regulation over a card channel — the first application
// (TTachographG1Download), and on a second-generation card, recognised before identification,
// the second after it (TTachographG2Download) — reports their progress and events through its
// source, and waits for the card to be removed.
#pragma once

#include "card/APDUCard.h"
#include "card/CardChannel.h"
#include "download/DarbSources.h"
#include "download/DownloadHost.h"
#include "download/ListEF.h"
#include "download/TachoCommands.h"
#include "download/TachographG1Download.h"
#include "download/TachographG2Download.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tal::download {

class TDarbSource1BCard;

// A log line with its sender.
using TLogEvent = std::function<void(const void* sender, const std::string& message)>;

class TThreadLectureCarte : public IIdentificationHost {
public:
    // How long a card read whole may stay in the reader before its session ends anyway.
    static constexpr std::chrono::minutes RemovalWaitLimit{2};

    // Created stopped; Start runs the body on a new thread.
    TThreadLectureCarte(std::string readerName, TDarbSource1BCard* source, std::uint32_t sessionId);
    // Waits for the body to end.
    ~TThreadLectureCarte() override;
    TThreadLectureCarte(const TThreadLectureCarte&) = delete;
    TThreadLectureCarte& operator=(const TThreadLectureCarte&) = delete;

    TLogEvent FOnLog;
    TLogEvent FOnDetail;

    void Start();
    // Asks the body to stop; it looks between READ BINARY chunks, and the removal wait ends at
    // once.
    void Terminate();
    bool Terminated() const override { return FStop.stop_requested(); }
    bool Finished() const { return FFinished; }
    void WaitFor();

    // Appends the entries of a file-list string to the files to read.
    void SetFileList(const std::string& fileList);
    // Whether a receiver handed a file list over (the page's download), and whether the reading
    // of the card is over (the thread then ends its transaction and waits for the removal).
    bool FileListGiven() const { return FFileListGiven; }
    bool ReadingOver() const { return FReadingOver; }
    void WriteImage(std::vector<std::uint8_t>& stream);
    // Once the image offered is safe: the card, while it is still in the reader, is told it
    // was downloaded (connected again, and checked to be the same card); dsetCardUpdated
    // follows. False when there is no whole download to record or it was asked already. Any
    // thread.
    bool AskCardDownloadUpdate();
    // What the card was told; set on the reading thread before dsetCardUpdated.
    const TCardDownloadUpdate& CardUpdate() const { return FCardUpdate; }

    std::uint32_t SessionId() const { return FSessionId; }
    const std::string& ReaderName() const { return FReaderName; }
    // Set at identification, on the reading thread, before dsetIdentified.
    const std::string& CardNumber() const { return FCardNumber; }
    const std::string& HolderName() const { return FHolderName; }
    std::int32_t ExpectedBytes() const { return FExpectedBytes; }
    std::int32_t BytesRead() const { return FBytesRead; }
    // Why the download failed, in words; set on the reading thread before dsetError.
    const std::string& Failure() const { return FFailure; }
    // What a download that succeeded lacks, in words; set on the reading thread before
    // dsetDataAvailable.
    const std::string& Warning() const { return FWarning; }
    // When the command now waiting for the card's answer was sent; nothing between commands.
    // Any thread.
    std::optional<std::chrono::steady_clock::time_point> CommandSentAt() const;

    void Log(const std::string& message) override;
    void Detail(const std::string& message) override;
    // A step, with the local date and time in front.
    void DetailTimed(const std::string& message);
    // Bytes the procedures received from the card: the progress.
    void BytesRead(int count) override;

private:
    void Execute();
    void Download();
    void RaiseEvent(TDarbSourceEventType evType);
    // Ends the download as failed: logs the reason and raises dsetError with it.
    void Fail(const std::string& reason);

    void SelectReader();
    void ConnectCard();
    void DisconnectCard();
    pcsc::TReaderState GetReaderState();
    // The files of the download, its progress and identity, as the procedures report them.
    std::string FileListForNow() override;
    void SetExpectedBytes(std::int32_t bytes) override;
    void Identified(const std::string& cardNumber, const std::string& holderName) override;
    void SetIdentity(const std::string& cardNumber);
    // Recognises a second-generation card before the first application is read; false when
    // the download must end (dsetError raised).
    bool RecogniseGeneration();
    // Reads the second application after the first; false when it failed (dsetError raised).
    bool ReadSecondApplication();
    // Frees the card component and what works through it.
    void ReleaseCard();
    // While waiting for the removal: connects to the card again and updates its Card_Download.
    void UpdateCardDownloadNow();

    // The thread's own PC/SC context: pcsc-lite serialises the calls made on one context, so a
    // card that stops answering in a command would hold up every other caller of a shared one
    // (the reader watch on the loop thread, the other readings) for as long.
    std::unique_ptr<pcsc::TResourceManager> FContext;
    std::unique_ptr<card::TAPDUCard> FApduCard;
    // The second application is read through the same card component.
    std::unique_ptr<card::TAPDUCardChannel> FChannel;
    std::unique_ptr<TTachoCommands> FCommands;
    std::unique_ptr<TTachographG1Download> FFirstApplication;
    std::unique_ptr<TTachographG2Download> FSecondApplication; // null: first generation
    std::mutex FFilesLock; // the list is filled by the receiver inside dsetIdentified
    TListEF FFiles;
    std::string FReaderName;
    std::string FCardNumber;
    std::string FHolderName;
    std::string FFailure;
    std::string FWarning;
    TDarbSource1BCard* FSource;
    std::uint32_t FSessionId;
    std::int32_t FExpectedBytes = 0;
    std::int32_t FBytesRead = 0;
    pcsc::TReaderState FReaderState;
    TReadSizes FReadSizes;
    std::atomic<bool> FFinished{false};
    // The source's clock at the command waiting for its answer, in its ticks; 0 between
    // commands.
    std::atomic<std::chrono::steady_clock::rep> FCommandSentAt{0};
    std::atomic<bool> FFileListGiven{false};
    std::atomic<bool> FReadingOver{false};
    // Set once the image was offered whole; the update is asked once, done once.
    std::atomic<bool> FImageOffered{false};
    bool FUpdateAsked = false; // FWaitLock
    bool FUpdateDone = false;  // reading thread
    TCardDownloadUpdate FCardUpdate;
    // Woken by a stop request, so the removal wait need not sleep out its poll period.
    std::mutex FWaitLock;
    std::condition_variable_any FStopWake;
    // The stop request lives apart from the thread object: the body reads it from its first
    // command, while Start may still be storing the thread object it runs in.
    std::stop_source FStop;
    std::jthread FThread;
};

} // namespace tal::download
