#include "download/ThreadLectureCarte.h"

#include "core/LocalTime.h"

#include "card/CardTransaction.h"
#include "download/DarbSource1BCard.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tal::download {

using namespace pcsc;

namespace {

constexpr int ChunkSize = 253;
constexpr std::int32_t DefaultExpectedBytes = 26000;
constexpr auto RemovalPoll = std::chrono::milliseconds(100);

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

// The local date and time as the log shows it: short date, long time.
std::string LocalDateTime() {
    return core::FormatLocalTime(std::chrono::system_clock::now(), "%d/%m/%Y %H:%M:%S");
}

// A name field of the card: its 36 bytes taken as characters, trimmed of leading and trailing
// characters of code 32 or less (which drops the code-page byte).
std::string TrimmedName(const std::vector<std::uint8_t>& data, std::size_t offset) {
    if (data.size() < offset + 36) {
        return {};
    }
    std::size_t first = offset;
    std::size_t last = offset + 36;
    while (first < last && data[first] <= 32) {
        ++first;
    }
    while (last > first && data[last - 1] <= 32) {
        --last;
    }
    return std::string(data.begin() + static_cast<std::ptrdiff_t>(first),
                       data.begin() + static_cast<std::ptrdiff_t>(last));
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

void TThreadLectureCarte::Log(const std::string& message) {
    if (FSource != nullptr) {
        FSource->ThreadLog(this, message);
    }
}

void TThreadLectureCarte::BytesRead(int count) {
    FBytesRead += count;
    RaiseEvent(dsetProgress);
}

void TThreadLectureCarte::LogTimed(const std::string& message) {
    if (FOnLog) {
        FOnLog(this, LocalDateTime() + " --- " + message);
    }
}

void TThreadLectureCarte::RaiseEvent(TDarbSourceEventType evType) {
    FSource->ThreadEvent(*this, evType);
}

void TThreadLectureCarte::SelectReader() {
    FApduCard->SetReaderName(FReaderName);
}

void TThreadLectureCarte::ConnectCard() {
    // The card is connected for T=0 or T=1. Asking for no particular protocol (all bits set)
    // makes pcsc-lite choose the raw protocol, on which no APDU can be sent.
    FApduCard->Connect(smShared, prDefault);
}

void TThreadLectureCarte::DisconnectCard() {
    FApduCard->Disconnect(diUnpower);
}

TReaderState TThreadLectureCarte::GetReaderState() {
    FReaderState =
        FApduCard->Reader() != nullptr ? FApduCard->Reader()->UpdateState() : TReaderState{rsEmpty};
    return FReaderState;
}

void TThreadLectureCarte::TransmitCommand() {
    FTransmitResult = FApduCard->TransmitChecked();
}

int TThreadLectureCarte::SendCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                     std::uint8_t p2, std::vector<std::uint8_t> data) {
    FApduCard->CommandBuffer().SetCommand(cla, ins, p1, p2, data);
    TransmitCommand();
    if (FTransmitResult != 0) {
        Log("Erreur envoi commande");
        return -1;
    }
    return FApduCard->StatusWord() == 0x9000 ? 0 : -2;
}

int TThreadLectureCarte::SelectFile(std::uint16_t fileId) {
    const int result = SendCommand(
        0x00, 0xA4, 0x02, 0x0C,
        {0x02, static_cast<std::uint8_t>(fileId >> 8), static_cast<std::uint8_t>(fileId & 0xFF)});
    if (result == -2) {
        Log("Erreur Select Fichier $" + Hex4(fileId) + " : " + Hex4(FApduCard->StatusWord()));
    }
    return result;
}

int TThreadLectureCarte::SelectTachographDF() {
    return SendCommand(0x00, 0xA4, 0x04, 0x0C, {0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F});
}

int TThreadLectureCarte::ReadChunk(std::uint16_t offset, std::uint8_t count,
                                   std::vector<std::uint8_t>& stream) {
    const int result = SendCommand(0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                   static_cast<std::uint8_t>(offset & 0xFF), {count});
    if (result == -1) {
        return -1;
    }
    if (result == -2) {
        Log("Erreur Lecture Fichier  : " + Hex4(FApduCard->StatusWord()));
        return -1;
    }
    const TAnswerAPDUBuffer& answer = FApduCard->AnswerBuffer();
    for (std::int32_t i = 0; i < count; ++i) {
        // An answer shorter than asked raises "Index out of bounds" here.
        stream.push_back(answer.GetByte(i));
    }
    FBytesRead += count;
    RaiseEvent(dsetProgress);
    return 0;
}

int TThreadLectureCarte::ReadFile(std::uint16_t fileId, std::int32_t length) {
    TEFFile* file = nullptr;
    {
        std::lock_guard lock(FFilesLock);
        file = FFiles.FindFile(fileId);
    }
    if (file == nullptr) {
        return -1;
    }
    file->FLength = static_cast<std::uint16_t>(length);
    if (length <= 0) {
        return -1;
    }
    std::vector<std::uint8_t> content;
    std::int32_t offset = 0;
    while (length - offset > ChunkSize) {
        const int result = ReadChunk(static_cast<std::uint16_t>(offset), ChunkSize, content);
        if (result != 0) {
            return result;
        }
        offset += ChunkSize;
        if (Terminated()) {
            return 0;
        }
    }
    const int result = ReadChunk(static_cast<std::uint16_t>(offset),
                                 static_cast<std::uint8_t>(length - offset), content);
    if (result != 0) {
        return result;
    }
    file->FData = std::move(content);
    file->FDataRead = true;
    return 0;
}

int TThreadLectureCarte::HashFile() {
    const int result = SendCommand(0x80, 0x2A, 0x90, 0x00, {});
    if (result == -2) {
        Log("Erreur hachage du fichier : " + Hex4(FApduCard->StatusWord()));
    }
    return result;
}

int TThreadLectureCarte::ComputeSignature(std::vector<std::uint8_t>& signature) {
    const int result = SendCommand(0x00, 0x2A, 0x9E, 0x9A, {0x80});
    if (result == -2) {
        Log("Erreur signature du fichier : " + Hex4(FApduCard->StatusWord()));
        return -2;
    }
    if (result != 0) {
        return result;
    }
    const TAnswerAPDUBuffer& answer = FApduCard->AnswerBuffer();
    signature.clear();
    for (std::int32_t i = 0; i < 128; ++i) {
        signature.push_back(answer.GetByte(i));
    }
    return 0;
}

int TThreadLectureCarte::SignFile(std::uint16_t fileId) {
    {
        std::lock_guard lock(FFilesLock);
        if (FFiles.FindFile(fileId) == nullptr) {
            return -1; // no signature asked of the card for a file not listed
        }
    }
    std::vector<std::uint8_t> signature;
    if (const int result = ComputeSignature(signature); result != 0) {
        return result;
    }
    return StoreSignature(fileId, std::move(signature));
}

int TThreadLectureCarte::StoreSignature(std::uint16_t fileId, std::vector<std::uint8_t> signature) {
    std::lock_guard lock(FFilesLock);
    TEFFile* file = FFiles.FindFile(fileId);
    if (file == nullptr) {
        return -1;
    }
    file->FSignature = std::move(signature);
    file->FSignatureRead = true;
    return 0;
}

int TThreadLectureCarte::StoreKeptData(std::uint16_t fileId,
                                       const std::vector<std::uint8_t>& data) {
    TEFFile* file = nullptr;
    {
        std::lock_guard lock(FFilesLock);
        file = FFiles.FindFile(fileId);
    }
    if (file == nullptr) {
        return -1;
    }
    const auto length = static_cast<std::int32_t>(data.size());
    file->FLength = static_cast<std::uint16_t>(length);
    // The progress the chunks would have reported, so that the page sees the same events.
    for (std::int32_t offset = 0; offset < length; offset += ChunkSize) {
        FBytesRead += std::min(ChunkSize, length - offset);
        RaiseEvent(dsetProgress);
    }
    file->FData = data;
    file->FDataRead = true;
    return 0;
}

void TThreadLectureCarte::ReadUnsignedFile(std::uint16_t fileId, std::int32_t length) {
    if (Terminated() || SelectFile(fileId) != 0) {
        return;
    }
    Log("Lecture du fichier $" + Hex4(fileId));
    ReadFile(fileId, length);
}

void TThreadLectureCarte::ReadListedFile(std::uint16_t fileId, std::int32_t length) {
    if (Terminated()) {
        return;
    }
    bool isSigned = false;
    {
        std::lock_guard lock(FFilesLock);
        const TEFFile* file = FFiles.FindFile(fileId);
        if (file == nullptr) {
            return;
        }
        isSigned = file->FSigned;
    }
    const auto kept = FKept.find(fileId);
    const bool dataKept = kept != FKept.end() && length > 0 &&
                          kept->second.Data.size() == static_cast<std::size_t>(length);
    if (dataKept && (!isSigned || !kept->second.Signature.empty())) {
        // Identification read it, hashed and signed it when asked: nothing to send again.
        if (isSigned) {
            Log("Hachage du fichier $" + Hex4(fileId));
        }
        Log("Lecture du fichier $" + Hex4(fileId));
        const int stored = StoreKeptData(fileId, kept->second.Data);
        if (isSigned) {
            Log("Signature du fichier $" + Hex4(fileId));
            if (stored == 0) {
                StoreSignature(fileId, kept->second.Signature);
            }
        }
        return;
    }
    if (SelectFile(fileId) != 0) {
        return;
    }
    if (isSigned) {
        Log("Hachage du fichier $" + Hex4(fileId));
        HashFile();
    }
    Log("Lecture du fichier $" + Hex4(fileId));
    const int read = dataKept ? StoreKeptData(fileId, kept->second.Data) : ReadFile(fileId, length);
    if (isSigned) {
        Log("Signature du fichier $" + Hex4(fileId));
        if (read == 0) {
            SignFile(fileId);
        }
    }
}

void TThreadLectureCarte::SetIdentity(const std::string& cardNumber) {
    FCardNumber = cardNumber;
    RaiseEvent(dsetIdentified);
    if (const std::string files = FSource->FileListFor(FSessionId); !files.empty()) {
        SetFileList(files);
    }
}

bool TThreadLectureCarte::RecogniseGeneration() {
    FChannel = std::make_unique<card::TAPDUCardChannel>(*FApduCard);
    FCommands = std::make_unique<TTachoCommands>(*FChannel);
    auto second = std::make_unique<TTachographG2Download>(*FCommands, *this);
    try {
        if (!second->Detect()) {
            return true; // first generation: nothing changes
        }
    } catch (const EDownloadFailure& failure) {
        Log(std::string("Erreur de lecture carte : ") + failure.what());
        RaiseEvent(dsetError);
        return false;
    }
    Log("Carte de deuxième génération, version " + std::to_string(second->Version()));
    if (second->Supported()) {
        // Counted from now on, so that the progress never goes back at identification.
        FExpectedBytes += second->ExpectedBytes();
    }
    FSecondApplication = std::move(second);
    return true;
}

bool TThreadLectureCarte::ReadSecondApplication() {
    std::vector<std::unique_ptr<TEFFile>> entries;
    try {
        entries = FSecondApplication->Read();
    } catch (const EDownloadFailure& failure) {
        Log(std::string("Erreur de lecture carte : ") + failure.what());
        RaiseEvent(dsetError);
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
    ReadUnsignedFile(0x0002, 25);
    ReadUnsignedFile(0x0005, 8);
    // The generation is known before identification, so that the progress runs once over both
    // applications and the file sizes of the second are known from the start.
    if (!RecogniseGeneration()) {
        return;
    }
    if (SelectTachographDF() != 0) {
        Log("Erreur de lecture carte : impossible de sélectionner le DF Tachograph");
        RaiseEvent(dsetError);
        return;
    }

    // The two identification files are read once: what the file list will sign is asked now
    // (the list asked after identification decides the image), so that each is hashed before
    // its read and signed after it while it is still selected.
    TListEF expected;
    expected.AddFileList(FSource->FileListFor(FSessionId));
    const auto expectedSigned = [&expected](std::uint16_t fileId) {
        const TEFFile* file = expected.FindFile(fileId);
        return file != nullptr && file->FSigned;
    };
    std::vector<std::uint8_t> identification;
    if (SelectFile(0x0501) != 0) {
        Log("Erreur de lecture carte : impossible de sélectionner l'EF 0501");
        RaiseEvent(dsetError);
        return;
    }
    const bool applicationHashed = expectedSigned(0x0501) && HashFile() == 0;
    if (ReadChunk(0, 10, identification) != 0) {
        Log("Erreur de lecture carte : impossible de lire l'EF 0501");
        RaiseEvent(dsetError);
        return;
    }
    int type = identification[0];
    const std::int32_t events = identification[3];
    const std::int32_t faults = identification[4];
    const std::int32_t activity = identification[5] << 8 | identification[6];
    const std::int32_t vehicles = identification[7] << 8 | identification[8];
    const std::int32_t places = identification[9];
    std::int32_t calibrations = 0;
    if (type == 2 && ReadChunk(10, 1, identification) == 0) {
        // A workshop card's EF is one byte longer: only that byte is read.
        calibrations = identification[10];
    }
    TKeptFile& application = FKept[0x0501];
    application.Data = identification;
    if (applicationHashed) {
        ComputeSignature(application.Signature);
    }
    identification.clear();
    const bool identificationSelected = SelectFile(0x0520) == 0;
    const bool identificationHashed =
        identificationSelected && expectedSigned(0x0520) && HashFile() == 0;
    // Only a complete EF Identification gives the card number and the holder's name: bytes the
    // read did not fill are not reported.
    std::string surname;
    std::string firstNames;
    if (type == 1) {
        if (ReadChunk(0, 143, identification) == 0) {
            surname = TrimmedName(identification, 65);
            firstNames = TrimmedName(identification, 101);
        }
    } else if (type == 2) {
        if (ReadChunk(0, 211, identification) == 0) {
            surname = TrimmedName(identification, 137);
            firstNames = TrimmedName(identification, 173);
        }
    }
    const bool identified = (type == 1 || type == 2) && identification.size() >= 17;
    FHolderName = identified ? surname + " " + firstNames : std::string();
    if (type == 1) {
        FExpectedBytes = 144 * events + 48 * faults + activity + 31 * vehicles + 10 * places + 2240;
    } else if (type == 2) {
        FExpectedBytes = 105 * calibrations + 144 * events + 48 * faults + activity +
                         31 * vehicles + 10 * places + 1989;
    }
    if (FSecondApplication && FSecondApplication->Supported()) {
        FExpectedBytes += FSecondApplication->ExpectedBytes();
    }
    if (identification.size() == (type == 1 ? 143U : 211U)) {
        FKept[0x0520].Data = identification;
    }
    SetIdentity(identified ? std::string(identification.begin() + 1, identification.begin() + 17)
                           : std::string());
    identification.clear();
    // Signed now if the list wants it, while the file is still selected and its hash the last.
    bool identificationListedSigned = false;
    {
        std::lock_guard lock(FFilesLock);
        const TEFFile* file = FFiles.FindFile(0x0520);
        identificationListedSigned = file != nullptr && file->FSigned;
    }
    if (identificationHashed && identificationListedSigned && FKept.count(0x0520) > 0) {
        ComputeSignature(FKept[0x0520].Signature);
    }

    ReadUnsignedFile(0xC108, 194);
    ReadUnsignedFile(0xC100, 194);
    if (type == 1) {
        ReadListedFile(0x0501, 10);
        ReadListedFile(0x0520, 143);
        ReadListedFile(0x0521, 53);
    } else if (type == 2) {
        ReadListedFile(0x0501, 11);
        ReadListedFile(0x0520, 211);
        ReadListedFile(0x050A, 105 * calibrations + 3);
    }
    if (type == 1 || type == 2) {
        ReadListedFile(0x0502, 144 * events);
        ReadListedFile(0x0503, 48 * faults);
        ReadListedFile(0x0504, activity + 4);
        ReadListedFile(0x0505, 31 * vehicles + 2);
        ReadListedFile(0x0506, 10 * places + 1);
        ReadListedFile(0x0508, 46);
        ReadListedFile(0x0522, type == 1 ? 280 : 10);
    } else {
        Log("Carte non supportée");
    }
    // A download stopped half-way (the source is going away) is not offered as a complete one.
    if (Terminated()) {
        return;
    }
    if (FSecondApplication && FFileListGiven && !ReadSecondApplication()) {
        return;
    }
    RaiseEvent(dsetDataAvailable);
    Log("*** Lecture terminée ***");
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
        FApduCard->SetResourceManager(FSource->Watcher());
        SelectReader();
        LogTimed("Using reader : " + FReaderName);
        // 256 data bytes and the status word: the second application is read 256 bytes a
        // command (the first, 253).
        FApduCard->AnswerBuffer().SetCapacity(258);
        ConnectCard();
        card::RunInTransaction(*FApduCard, diLeave, [this] {
            Download();
            FReadingOver = true;
        });
        RaiseEvent(dsetDisconnecting);
        DisconnectCard();
        const auto waitStart = FSource->Now();
        const std::stop_token stop = FStop.get_token();
        for (;;) {
            {
                std::unique_lock lock(FWaitLock);
                FStopWake.wait_for(lock, stop, RemovalPoll, [] { return false; });
            }
            if (Terminated() || GetReaderState().Contains(rsEmpty) ||
                FSource->Now() - waitStart > RemovalWaitLimit) {
                break;
            }
        }
        RaiseEvent(dsetDisconnected);
        FSecondApplication.reset();
        FCommands.reset();
        FChannel.reset();
        FApduCard.reset();
        std::lock_guard lock(FFilesLock);
        FFiles.Clear();
    } catch (const std::exception& e) {
        std::string failure = e.what();
        try {
            if (cardCreated) {
                RaiseEvent(dsetDisconnected);
                FSecondApplication.reset();
                FCommands.reset();
                FChannel.reset();
                FApduCard.reset();
            }
        } catch (const std::exception& cleanupFailure) {
            failure = cleanupFailure.what();
            FSecondApplication.reset();
            FCommands.reset();
            FChannel.reset();
            FApduCard.reset();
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
