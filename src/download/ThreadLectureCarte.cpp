#include "download/ThreadLectureCarte.h"

#include "download/ExtendedLength.h"

#include "core/LocalTime.h"

#include "card/CardTransaction.h"
#include "pcsc/ESCardError.h"
#include "download/CardDownloadUpdate.h"
#include "download/DarbSource1BCard.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tal::download {

using namespace pcsc;

namespace {

constexpr std::int32_t DefaultExpectedBytes = 26000;
constexpr auto RemovalPoll = std::chrono::milliseconds(100);
// A card busy with another application is tried this often, this many times (two seconds).
constexpr auto ConnectRetryPause = std::chrono::milliseconds(250);
constexpr int ConnectAttempts = 9;

// The local date and time as the log shows it: short date, long time.
std::string LocalDateTime() {
    return core::FormatLocalTime(std::chrono::system_clock::now(), "%d/%m/%Y %H:%M:%S");
}

} // namespace

TThreadLectureCarte::TThreadLectureCarte(std::string readerName, TDarbSource1BCard* source,
                                         std::uint32_t sessionId)
    : FReaderName(std::move(readerName)), FSource(source), FSessionId(sessionId) {}

TThreadLectureCarte::~TThreadLectureCarte() {
    WaitFor();
}

void TThreadLectureCarte::Start() {
    FThread = std::jthread([this] {
        try {
            Execute();
        } catch (...) {
            // Execute handles every std::exception; anything else must not end the process.
        }
        FFinished = true;
    });
}

void TThreadLectureCarte::Terminate() {
    FStop.request_stop();
}

void TThreadLectureCarte::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) {
        FThread.join();
    }
}

void TThreadLectureCarte::SetFileList(const std::string& fileList) {
    std::lock_guard lock(FFilesLock);
    FFiles.AddFileList(fileList);
    FFileListGiven = true;
}

void TThreadLectureCarte::WriteImage(std::vector<std::uint8_t>& stream) {
    std::lock_guard lock(FFilesLock);
    FFiles.WriteImage(stream);
}

bool TThreadLectureCarte::AskCardDownloadUpdate() {
    if (!FImageOffered) {
        return false;
    }
    {
        std::lock_guard lock(FWaitLock);
        if (FUpdateAsked) {
            return false;
        }
        FUpdateAsked = true;
    }
    FStopWake.notify_all();
    return true;
}

void TThreadLectureCarte::UpdateCardDownloadNow() {
    FUpdateDone = true;
    std::vector<std::uint8_t> icc;
    {
        std::lock_guard lock(FFilesLock);
        if (const TEFFile* file = FFiles.FindFile(0x0002); file != nullptr && file->FDataRead) {
            icc = file->FData;
        }
    }
    const int cardType = FFirstApplication ? FFirstApplication->CardType() : 0;
    const bool second = FSecondApplication && FSecondApplication->Supported();
    const auto downloaded = std::chrono::system_clock::now();
    try {
        ConnectCard();
        card::RunInTransaction(*FApduCard, diLeave, [&] {
            FCardUpdate = UpdateCardDownload(*FCommands, icc, cardType, second, downloaded);
        });
        DisconnectCard();
    } catch (const std::exception& e) {
        FCommandSentAt = 0;
        FCardUpdate.Written = false;
        FCardUpdate.Problem = (FCardUpdate.Problem.empty() ? "" : FCardUpdate.Problem + " ; ") +
                              "la carte ne répond plus ou a été retirée (" + e.what() + ")";
        try {
            DisconnectCard();
        } catch (const std::exception&) {
            // The card is gone: nothing left to release on it.
        }
    }
    if (FCardUpdate.Written) {
        Log(cardType == 2 ? "Compteur d'étalonnages remis à zéro sur la carte"
                          : "Date du téléchargement enregistrée sur la carte");
    } else {
        Log("Avertissement : la carte n'a pas enregistré ce téléchargement : " +
            FCardUpdate.Problem);
    }
    RaiseEvent(dsetCardUpdated);
}

void TThreadLectureCarte::Log(const std::string& message) {
    if (FSource != nullptr) {
        FSource->ThreadLog(this, message);
    }
}

void TThreadLectureCarte::BytesRead(int count) {
    FBytesRead += count;
    RaiseEvent(dsetProgress);
}

void TThreadLectureCarte::Detail(const std::string& message) {
    if (FOnDetail) {
        FOnDetail(this, message);
    }
}

void TThreadLectureCarte::DetailTimed(const std::string& message) {
    Detail(LocalDateTime() + " --- " + message);
}

void TThreadLectureCarte::RaiseEvent(TDarbSourceEventType evType) {
    FSource->ThreadEvent(*this, evType);
}

std::optional<std::chrono::steady_clock::time_point> TThreadLectureCarte::CommandSentAt() const {
    const auto ticks = FCommandSentAt.load();
    if (ticks == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void TThreadLectureCarte::Fail(const std::string& reason) {
    Log("Erreur de lecture carte : " + reason);
    FFailure = reason;
    RaiseEvent(dsetError);
}

void TThreadLectureCarte::SelectReader() {
    FApduCard->SetReaderName(FReaderName);
}

void TThreadLectureCarte::ConnectCard() {
    // The card is connected for T=0 or T=1. Asking for no particular protocol (all bits set)
    // makes pcsc-lite choose the raw protocol, on which no APDU can be sent. Another application
    // touching the card as it comes in (taking it alone, or negotiating its protocol) makes the
    // first attempt fail: it is tried again for a moment before the card counts as unreadable.
    for (int attempt = 1;; ++attempt) {
        try {
            FApduCard->Connect(smShared, prDefault);
            return;
        } catch (const ESCardError& e) {
            if (e.Failure() != TSCardFailure::CardBusy || attempt == ConnectAttempts ||
                Terminated()) {
                throw;
            }
            Log("Connexion à la carte impossible pour l'instant (" + std::string(e.what()) +
                "), nouvel essai");
        }
        std::unique_lock lock(FWaitLock);
        FStopWake.wait_for(lock, FStop.get_token(), ConnectRetryPause, [] { return false; });
    }
}

void TThreadLectureCarte::DisconnectCard() {
    FApduCard->Disconnect(diUnpower);
}

TReaderState TThreadLectureCarte::GetReaderState() {
    FReaderState =
        FApduCard->Reader() != nullptr ? FApduCard->Reader()->UpdateState() : TReaderState{rsEmpty};
    return FReaderState;
}

std::string TThreadLectureCarte::FileListForNow() {
    return FSource->FileListFor(FSessionId);
}

void TThreadLectureCarte::SetExpectedBytes(std::int32_t bytes) {
    FExpectedBytes = bytes + (FSecondApplication && FSecondApplication->Supported()
                                  ? FSecondApplication->ExpectedBytes()
                                  : 0);
}

void TThreadLectureCarte::Identified(const std::string& cardNumber, const std::string& holderName) {
    FHolderName = holderName;
    SetIdentity(cardNumber);
}

void TThreadLectureCarte::SetIdentity(const std::string& cardNumber) {
    FCardNumber = cardNumber;
    RaiseEvent(dsetIdentified);
    if (const std::string files = FSource->FileListFor(FSessionId); !files.empty()) {
        SetFileList(files);
    }
}

bool TThreadLectureCarte::RecogniseGeneration() {
    auto second = std::make_unique<TTachographG2Download>(*FCommands, *this);
    second->SetReadSizes(FReadSizes);
    try {
        if (!second->Detect()) {
            if (second->ApplicationMissing()) {
                // Downloaded as a first-generation card, and said: the image lacks what the
                // regulation asks of this card.
                FWarning = "première application seulement : la carte de deuxième génération ne "
                           "présente pas son application Tachograph_G2";
                Log("Avertissement : " + FWarning);
            }
            return true; // first generation: nothing changes
        }
    } catch (const EDownloadFailure& failure) {
        Fail(failure.what());
        return false;
    }
    if (!second->Supported()) {
        Fail(NothingToDownload(second->CardType()));
        return false;
    }
    Detail("Carte de deuxième génération, version " + std::to_string(second->Version()));
    // Counted from now on, so that the progress never goes back at identification.
    FExpectedBytes += second->ExpectedBytes();
    FSecondApplication = std::move(second);
    return true;
}

bool TThreadLectureCarte::ReadSecondApplication() {
    std::vector<std::unique_ptr<TEFFile>> entries;
    try {
        entries = FSecondApplication->Read([this](std::uint16_t fileId) {
            std::lock_guard lock(FFilesLock);
            return FFiles.FindFile(fileId) != nullptr;
        });
    } catch (const EDownloadFailure& failure) {
        Fail(failure.what());
        return false;
    }
    if (Terminated()) {
        return false;
    }
    {
        std::lock_guard lock(FFilesLock);
        for (auto& entry : entries) {
            FFiles.Add(std::move(entry));
        }
    }
    // Every byte of both applications is in: the progress ends at 100.
    FExpectedBytes = FBytesRead;
    RaiseEvent(dsetProgress);
    return true;
}

void TThreadLectureCarte::Download() {
    FExpectedBytes = DefaultExpectedBytes;
    FBytesRead = 0;
    FChannel = std::make_unique<card::TAPDUCardChannel>(*FApduCard);
    FCommands = std::make_unique<TTachoCommands>(*FChannel);
    FFirstApplication =
        std::make_unique<TTachographG1Download>(*FCommands, *this, FFiles, FFilesLock);
    // A card that announces extended length is read in large pieces, when the reader carries
    // the extended commands.
    const pcsc::TAtr& atr = FApduCard->CardATR();
    const std::span<const std::uint8_t> atrBytes(atr.Bytes(), static_cast<std::size_t>(atr.Length()));
    if (AtrAnnouncesExtendedLength(atrBytes)) {
        FApduCard->AnswerBuffer().SetCapacity(MaxExtendedReadLength + 2);
        FReadSizes = ChooseReadSizes(atrBytes, FReadSizes, *FCommands,
                                     [this](const std::string& message) { DetailTimed(message); });
    }
    FFirstApplication->SetReadSizes(FReadSizes);
    FFirstApplication->ReadMasterFiles();
    // The generation is known before identification, so that the progress runs once over both
    // applications and the file sizes of the second are known from the start.
    if (!RecogniseGeneration()) {
        return;
    }
    if (!FFirstApplication->Identify()) {
        // The procedure has logged what the card answered.
        const int cardType = FFirstApplication->CardType();
        FFailure = cardType == 0 || DownloadableCardType(cardType)
                       ? "la carte n'a pas pu être identifiée"
                       : NothingToDownload(cardType);
        RaiseEvent(dsetError);
        return;
    }
    FFirstApplication->ReadFiles();
    // A download stopped half-way (the source is going away) is not offered as a complete one.
    if (Terminated()) {
        return;
    }
    if (FSecondApplication && FFileListGiven && !ReadSecondApplication()) {
        return;
    }
    FImageOffered = FFileListGiven && FFirstApplication->Complete();
    RaiseEvent(dsetDataAvailable);
    Detail("*** Lecture terminée ***");
}

void TThreadLectureCarte::ReleaseCard() {
    FSecondApplication.reset();
    FFirstApplication.reset();
    FCommands.reset();
    FChannel.reset();
    FApduCard.reset();
    FContext.reset();
}

void TThreadLectureCarte::Execute() {
    bool cardCreated = false;
    try {
        {
            std::lock_guard lock(FFilesLock);
            FFiles.Add(0x0002, false);
            FFiles.Add(0x0005, false);
        }
        FApduCard = std::make_unique<card::TAPDUCard>();
        cardCreated = true;
        if (FSource->ReaderChoice()) {
            FApduCard->SelectReaderByDialog = FSource->ReaderChoice();
        }
        FContext = std::make_unique<pcsc::TResourceManager>();
        FContext->SetScope(dsSystem);
        FContext->UpdateReaderList();
        FApduCard->SetResourceManager(FContext.get());
        // Each command's wait for the card is watched by the source: a card that stops
        // answering ends the download as failed at its deadline.
        FApduCard->OnTransmitting = [this](card::TAPDUCard&) {
            FCommandSentAt = std::max<std::chrono::steady_clock::rep>(
                1, FSource->Now().time_since_epoch().count());
        };
        FApduCard->OnTransmitted = [this](card::TAPDUCard&) { FCommandSentAt = 0; };
        SelectReader();
        DetailTimed("Using reader : " + FReaderName);
        // 256 data bytes and the status word: the second application is read 256 bytes a
        // command (the first, 253).
        FApduCard->AnswerBuffer().SetCapacity(258);
        ConnectCard();
        // On T=1 each answer fits one block of the reader's; T=0 has no blocks.
        FReadSizes = ReadSizesFor(FApduCard->ActiveProtocol() == prT1 ? T1LargestAnswer
                                                                       : MaxReadLength + 2);
        card::RunInTransaction(*FApduCard, diLeave, [this] {
            Download();
            FReadingOver = true;
        });
        RaiseEvent(dsetDisconnecting);
        DisconnectCard();
        const auto waitStart = FSource->Now();
        const std::stop_token stop = FStop.get_token();
        for (;;) {
            bool updateNow = false;
            {
                std::unique_lock lock(FWaitLock);
                FStopWake.wait_for(lock, stop, RemovalPoll,
                                   [this] { return FUpdateAsked && !FUpdateDone; });
                updateNow = FUpdateAsked && !FUpdateDone;
            }
            if (Terminated() || GetReaderState().Contains(rsEmpty) ||
                FSource->Now() - waitStart > RemovalWaitLimit) {
                break;
            }
            if (updateNow) {
                UpdateCardDownloadNow();
            }
        }
        RaiseEvent(dsetDisconnected);
        ReleaseCard();
        std::lock_guard lock(FFilesLock);
        FFiles.Clear();
    } catch (const std::exception& e) {
        FCommandSentAt = 0; // the command ended, in an exception
        std::string failure = e.what();
        if (cardCreated && !FReadingOver && !Terminated()) {
            // The card stopped answering or was pulled out before its download was whole: said
            // while the session still stands, so that its reason can be asked.
            FFailure = "la carte ne répond plus (" + failure + ")";
            RaiseEvent(dsetError);
        }
        try {
            if (cardCreated) {
                RaiseEvent(dsetDisconnected);
                ReleaseCard();
            }
        } catch (const std::exception& cleanupFailure) {
            failure = cleanupFailure.what();
            ReleaseCard();
        }
        {
            std::lock_guard lock(FFilesLock);
            FFiles.Clear();
        }
        Log("Thread lecture carte Exception :" + failure);
        if (cardCreated) {
            RaiseEvent(dsetDisconnected);
        }
    }
}

} // namespace tal::download
