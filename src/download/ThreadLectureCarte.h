// The reading thread of one inserted card: connects to it, runs the card download procedure of
// the tachograph regulation (EF ICC and EF IC, the tachograph application, identification from
// EF Application_Identification and EF Identification, the certificates, then every file of the
// application hashed, read in chunks of at most 253 bytes and signed; on a second-generation
// card then its second application), reports progress and events through its source, and waits
// for the card to be removed.
#pragma once

#include "card/APDUCard.h"
#include "card/CardChannel.h"
#include "download/DarbSources.h"
#include "download/DownloadHost.h"
#include "download/ListEF.h"
#include "download/TachoCommands.h"
#include "download/TachographG2Download.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tal::download {

class TDarbSource1BCard;

// A log line with its sender.
using TLogEvent = std::function<void(const void* sender, const std::string& message)>;

class TThreadLectureCarte : public IDownloadHost {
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

    std::uint32_t SessionId() const { return FSessionId; }
    const std::string& ReaderName() const { return FReaderName; }
    // Set at identification, on the reading thread, before dsetIdentified.
    const std::string& CardNumber() const { return FCardNumber; }
    const std::string& HolderName() const { return FHolderName; }
    std::int32_t ExpectedBytes() const { return FExpectedBytes; }
    std::int32_t BytesRead() const { return FBytesRead; }

    void Log(const std::string& message) override;
    void LogTimed(const std::string& message);
    // Progress of the second application's reads.
    void BytesRead(int count) override;

private:
    void Execute();
    void Download();
    void RaiseEvent(TDarbSourceEventType evType);

    void SelectReader();
    void ConnectCard();
    void DisconnectCard();
    pcsc::TReaderState GetReaderState();
    // 0 when the exchange took place, else the PC/SC result.
    void TransmitCommand();

    // 0 success, -1 no exchange (or a failed read), -2 a status word other than 9000.
    int SendCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    std::vector<std::uint8_t> data);
    int SelectFile(std::uint16_t fileId);
    int SelectTachographDF();
    int ReadChunk(std::uint16_t offset, std::uint8_t count, std::vector<std::uint8_t>& stream);
    int ReadFile(std::uint16_t fileId, std::int32_t length);
    int HashFile();
    // PSO: COMPUTE DIGITAL SIGNATURE over the last hash; the 128 bytes of the signature.
    int ComputeSignature(std::vector<std::uint8_t>& signature);
    int SignFile(std::uint16_t fileId);
    // Puts into the list's entry content that identification read, with the progress its reading
    // would have reported; -1 when the file is not listed.
    int StoreKeptData(std::uint16_t fileId, const std::vector<std::uint8_t>& data);
    // Gives a listed file its signature; -1 when the file is not in the list.
    int StoreSignature(std::uint16_t fileId, std::vector<std::uint8_t> signature);
    void ReadUnsignedFile(std::uint16_t fileId, std::int32_t length);
    void ReadListedFile(std::uint16_t fileId, std::int32_t length);
    void SetIdentity(const std::string& cardNumber);
    // Recognises a second-generation card before the first application is read; false when
    // the download must end (dsetError raised).
    bool RecogniseGeneration();
    // Reads the second application after the first; false when it failed (dsetError raised).
    bool ReadSecondApplication();

    // What identification read from a file, and its signature when the file list was expected
    // to ask for one (it was then hashed before the read and signed after it, while selected):
    // the image takes them from here, so that the card sees each command once per download.
    struct TKeptFile {
        std::vector<std::uint8_t> Data;
        std::vector<std::uint8_t> Signature;
    };
    std::map<std::uint16_t, TKeptFile> FKept;

    std::unique_ptr<card::TAPDUCard> FApduCard;
    // The second application is read through the same card component.
    std::unique_ptr<card::TAPDUCardChannel> FChannel;
    std::unique_ptr<TTachoCommands> FCommands;
    std::unique_ptr<TTachographG2Download> FSecondApplication; // null: first generation
    std::mutex FFilesLock; // the list is filled by the receiver inside dsetIdentified
    TListEF FFiles;
    std::string FReaderName;
    std::string FCardNumber;
    std::string FHolderName;
    TDarbSource1BCard* FSource;
    std::uint32_t FSessionId;
    std::int32_t FExpectedBytes = 0;
    std::int32_t FBytesRead = 0;
    std::int32_t FTransmitResult = 0;
    pcsc::TReaderState FReaderState;
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FFileListGiven{false};
    std::atomic<bool> FReadingOver{false};
    // Woken by a stop request, so the removal wait need not sleep out its poll period.
    std::mutex FWaitLock;
    std::condition_variable_any FStopWake;
    // The stop request lives apart from the thread object: the body reads it from its first
    // command, while Start may still be storing the thread object it runs in.
    std::stop_source FStop;
    std::jthread FThread;
};

} // namespace tal::download
