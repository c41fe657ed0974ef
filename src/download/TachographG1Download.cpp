/*
 * Reads the first application of a card into the shared file list. ReadMasterFiles comes first,
 * while the master file is current; Identify then selects the application, learns the card's type
 * and record counts and keeps the identification files in FKept; ReadFiles turns those counts into
 * lengths and fetches the files, or takes them from FKept. A signed file is selected, hashed, read
 * and signed in that order, since the card hashes the selected EF and signs the last hash. A
 * refused command is logged and leaves its entry unread or unsigned, which NoteIfMissing records
 * in FComplete.
 */
#include "download/TachographG1Download.h"

#include "core/Exception.h"
#include "core/ScopeGuard.h"
#include "core/Text.h"

#include <algorithm>
#include <cstdio>

namespace tal::download {

namespace {


// A name field of the card: its 36 bytes taken as characters, trimmed of leading and trailing
// characters of code 32 or less (which drops the code-page byte).
std::string TrimmedName(const std::vector<std::uint8_t>& data, std::size_t offset) {
    return core::TrimmedField(data, offset, 36);
}

} // namespace

int TTachographG1Download::Result(const TCommandResult& answer) {
    FStatusWord = answer.StatusWord;
    return answer.Ok() ? 0 : -2;
}

std::vector<std::uint8_t> TTachographG1Download::AnswerBytes(const TCommandResult& answer,
                                                             int count) {
    std::vector<std::uint8_t> bytes = answer.Data;
    // The status word counts towards the length: for a count of 10, an answer with 8 data bytes
    // passes with 90 00 at its end, and one with 7 throws.
    bytes.push_back(static_cast<std::uint8_t>(answer.StatusWord >> 8));
    bytes.push_back(static_cast<std::uint8_t>(answer.StatusWord & 0xFF));
    if (bytes.size() < static_cast<std::size_t>(count)) {
        throw core::Exception("Index out of bounds");
    }
    bytes.resize(static_cast<std::size_t>(count));
    return bytes;
}

int TTachographG1Download::SelectFile(std::uint16_t fileId) {
    const int result = Result(FCommands.SelectFile(fileId));
    if (result == -2) {
        FHost.Log("Erreur Select Fichier $" + core::HexWord(fileId) + " : " +
                  core::HexWord(FStatusWord));
    }
    return result;
}

int TTachographG1Download::SelectTachographDF() {
    return Result(FCommands.SelectApplication(TachographAid));
}

// Appends to the stream and reports progress only after a 9000 answer. Otherwise the stream stays
// as it was and the card's reason is left in FStatusWord, where Identify looks for a read past the
// end.
int TTachographG1Download::ReadChunk(std::uint16_t offset, int count,
                                     std::vector<std::uint8_t>& stream) {
    const TCommandResult answer = FCommands.ReadBinary(offset, count);
    if (Result(answer) != 0) {
        FHost.Log("Erreur Lecture Fichier  : " + core::HexWord(FStatusWord));
        return -1;
    }
    const std::vector<std::uint8_t> bytes = AnswerBytes(answer, count);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    FHost.BytesRead(count);
    return 0;
}

int TTachographG1Download::ReadFile(std::uint16_t fileId, std::int32_t length) {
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
    // The comparison is strict so that the read after the loop has 1 to FChunkSize bytes left and
    // is never empty: with chunks of 253, a length of 280 is read as 253 and 27, and a length of
    // 253 in that last read alone.
    while (length - offset > FChunkSize) {
        const int result = ReadChunk(static_cast<std::uint16_t>(offset), FChunkSize, content);
        if (result != 0) {
            return result;
        }
        offset += FChunkSize;
        if (FHost.Terminated()) {
            // A stop is not an error, but the partial content is dropped and FDataRead stays
            // false, so NoteIfMissing still counts the file as missing.
            return 0;
        }
    }
    const int result = ReadChunk(static_cast<std::uint16_t>(offset), length - offset, content);
    if (result != 0) {
        return result;
    }
    // The entry gets its content only once the last chunk is in, so it never holds part of a file.
    file->FData = std::move(content);
    file->FDataRead = true;
    return 0;
}

int TTachographG1Download::HashFile() {
    const int result = Result(FCommands.PerformHashOfFile());
    if (result == -2) {
        FHost.Log("Erreur hachage du fichier : " + core::HexWord(FStatusWord));
    }
    return result;
}

// Signs the last hash the card made, so HashFile must have run on this file with no other hash
// since. On a refusal the signature is left as it was; for a kept file that means empty, which
// makes ReadListedFile hash and sign it again.
int TTachographG1Download::ComputeSignature(std::vector<std::uint8_t>& signature) {
    const TCommandResult answer = FCommands.ComputeDigitalSignature(SignatureLength);
    if (Result(answer) != 0) {
        FHost.Log("Erreur signature du fichier : " + core::HexWord(FStatusWord));
        return -2;
    }
    signature = AnswerBytes(answer, SignatureLength);
    return 0;
}

int TTachographG1Download::SignFile(std::uint16_t fileId) {
    {
        // The lock covers the look-up and is released before the card is asked to sign;
        // StoreSignature takes it again and looks the entry up afresh.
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

int TTachographG1Download::StoreSignature(std::uint16_t fileId,
                                          std::vector<std::uint8_t> signature) {
    std::lock_guard lock(FFilesLock);
    TEFFile* file = FFiles.FindFile(fileId);
    if (file == nullptr) {
        return -1;
    }
    file->FSignature = std::move(signature);
    file->FSignatureRead = true;
    return 0;
}

int TTachographG1Download::StoreKeptData(std::uint16_t fileId,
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
    for (std::int32_t offset = 0; offset < length; offset += FChunkSize) {
        FHost.BytesRead(std::min(FChunkSize, length - offset));
    }
    file->FData = data;
    file->FDataRead = true;
    return 0;
}

void TTachographG1Download::NoteIfMissing(std::uint16_t fileId, std::int32_t length,
                                          bool isSigned) {
    if (length <= 0) {
        return; // an empty EF is not read
    }
    std::lock_guard lock(FFilesLock);
    const TEFFile* file = FFiles.FindFile(fileId);
    // A file that is not listed is not missing. FComplete is only ever lowered here, so one missed
    // file marks the whole download.
    if (file != nullptr && (!file->FDataRead || (isSigned && !file->FSignatureRead))) {
        FComplete = false;
    }
}

void TTachographG1Download::ReadUnsignedFile(std::uint16_t fileId, std::int32_t length) {
    // Set up before the first return, so that a stop or a failed selection is checked as well.
    const core::TFinally noteMissing([&] { NoteIfMissing(fileId, length, false); });
    if (FHost.Terminated() || SelectFile(fileId) != 0) {
        return;
    }
    FHost.Detail("Lecture du fichier $" + core::HexWord(fileId));
    ReadFile(fileId, length);
}

// Takes one of three ways: data and any wanted signature come from FKept and no command is sent;
// or the data is kept but the signature is not, and the file is selected, hashed and signed
// without a second read; or everything is asked of the card.
void TTachographG1Download::ReadListedFile(std::uint16_t fileId, std::int32_t length) {
    if (FHost.Terminated()) {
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
    const core::TFinally noteMissing([&] { NoteIfMissing(fileId, length, isSigned); });
    // The kept size must match the length expected now. A workshop card's 0501 is kept with 10
    // bytes when its eleventh could not be read; ReadFiles asks for 11, so it is read again.
    const auto kept = FKept.find(fileId);
    const bool dataKept = kept != FKept.end() && length > 0 &&
                          kept->second.Data.size() == static_cast<std::size_t>(length);
    if (dataKept && (!isSigned || !kept->second.Signature.empty())) {
        // Identification read it, hashed and signed it when asked: nothing to send again.
        if (isSigned) {
            FHost.Detail("Hachage du fichier $" + core::HexWord(fileId));
        }
        FHost.Detail("Lecture du fichier $" + core::HexWord(fileId));
        const int stored = StoreKeptData(fileId, kept->second.Data);
        if (isSigned) {
            FHost.Detail("Signature du fichier $" + core::HexWord(fileId));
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
        FHost.Detail("Hachage du fichier $" + core::HexWord(fileId));
        // A refused hash is logged and the read still goes ahead, as the data is wanted even
        // without a signature.
        HashFile();
    }
    FHost.Detail("Lecture du fichier $" + core::HexWord(fileId));
    const int read = dataKept ? StoreKeptData(fileId, kept->second.Data) : ReadFile(fileId, length);
    if (isSigned) {
        FHost.Detail("Signature du fichier $" + core::HexWord(fileId));
        if (read == 0) {
            SignFile(fileId);
        }
    }
}

void TTachographG1Download::ReadMasterFiles() {
    ReadUnsignedFile(0x0002, 25);
    ReadUnsignedFile(0x0005, 8);
}

bool TTachographG1Download::Identify() {
    if (SelectTachographDF() != 0) {
        FHost.Log("Erreur de lecture carte : impossible de sélectionner le DF Tachograph");
        return false;
    }

    // The two identification files are read once: what the file list will sign is asked now
    // (the list asked after identification decides the image), so that each is hashed before
    // its read and signed after it while it is still selected.
    TListEF expected;
    // This list is only a forecast, used to decide on hashing before the reads; the entries that
    // are filled belong to FFiles.
    expected.AddFileList(FHost.FileListForNow());
    const auto expectedSigned = [&expected](std::uint16_t fileId) {
        const TEFFile* file = expected.FindFile(fileId);
        return file != nullptr && file->FSigned;
    };
    std::vector<std::uint8_t> identification;
    if (SelectFile(0x0501) != 0) {
        FHost.Log("Erreur de lecture carte : impossible de sélectionner l'EF 0501");
        return false;
    }
    // Hashed before the read, so that the signature can follow it without selecting the file
    // again.
    const bool applicationHashed = expectedSigned(0x0501) && HashFile() == 0;
    if (ReadChunk(0, 10, identification) != 0) {
        // A company or control card's EF is five bytes long: its first byte says which.
        if (PastTheEnd(FStatusWord) && ReadChunk(0, 1, identification) == 0) {
            FType = identification[0];
        }
        FHost.Log("Erreur de lecture carte : impossible de lire l'EF 0501");
        return false;
    }
    FType = identification[0];
    if (!DownloadableCardType(FType)) {
        FHost.Log("Carte non supportée");
        return false;
    }
    // The counts are one byte or two, high byte first: 35 D0 in bytes 5 and 6 gives an FActivity
    // of 13776. That one is a size in bytes and not a number of records, so it is used without a
    // multiplier below.
    FEvents = identification[3];
    FFaults = identification[4];
    FActivity = identification[5] << 8 | identification[6];
    FVehicles = identification[7] << 8 | identification[8];
    FPlaces = identification[9];
    FCalibrations = 0;
    // ReadChunk appends, so the byte lands at index 10 behind the first ten. If it cannot be read,
    // the count stays 0.
    if (FType == 2 && ReadChunk(10, 1, identification) == 0) {
        // A workshop card's EF is one byte longer: only that byte is read.
        FCalibrations = identification[10];
    }
    TKeptFile& application = FKept[0x0501];
    application.Data = identification;
    if (applicationHashed) {
        // Has to come before 0520 is selected and hashed, which would replace the hash to be
        // signed.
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
    if (FType == 1) {
        if (ReadChunk(0, 143, identification) == 0) {
            // Two fields of 36 bytes in a row: 65 to 100 and 101 to 136, inside the 143 bytes
            // read. A workshop card has them at 137 and 173, ending at 208 of 211.
            surname = TrimmedName(identification, 65);
            firstNames = TrimmedName(identification, 101);
        }
    } else if (FType == 2) {
        if (ReadChunk(0, 211, identification) == 0) {
            surname = TrimmedName(identification, 137);
            firstNames = TrimmedName(identification, 173);
        }
    }
    // 17 bytes are needed because the card number is taken from bytes 1 to 16.
    const bool identified = (FType == 1 || FType == 2) && identification.size() >= 17;
    const std::string holderName = identified ? surname + " " + firstNames : std::string();
    if (FType == 1) {
        // Uses the record sizes of ReadFiles, so the two must change together. With 12 events, 24
        // faults, 13776 activity bytes, 200 vehicles and 112 places: 1728 + 1152 + 13776 + 6200 +
        // 1120 + 2240 = 26216.
        FHost.SetExpectedBytes(144 * FEvents + 48 * FFaults + FActivity + 31 * FVehicles +
                               10 * FPlaces + 2240);
    } else if (FType == 2) {
        FHost.SetExpectedBytes(105 * FCalibrations + 144 * FEvents + 48 * FFaults + FActivity +
                               31 * FVehicles + 10 * FPlaces + 1989);
    }
    if (identification.size() == (FType == 1 ? 143U : 211U)) {
        FKept[0x0520].Data = identification;
    }
    FHost.Identified(identified
                         ? std::string(identification.begin() + 1, identification.begin() + 17)
                         : std::string(),
                     holderName);
    identification.clear();
    // Signed now if the list wants it, while the file is still selected and its hash the last.
    bool identificationListedSigned = false;
    {
        // Looked up only after Identified, during which the receiver fills the list. If it wants a
        // signature the forecast did not foresee, ReadListedFile hashes and signs the file later,
        // using the kept data.
        std::lock_guard lock(FFilesLock);
        const TEFFile* file = FFiles.FindFile(0x0520);
        identificationListedSigned = file != nullptr && file->FSigned;
    }
    if (identificationHashed && identificationListedSigned && FKept.count(0x0520) > 0) {
        ComputeSignature(FKept[0x0520].Signature);
    }
    return true;
}

// Needs a successful Identify: the DF must be selected and the type and counts known. The fixed
// lengths of 0501 and 0520 must equal what Identify kept, or the files are read twice.
void TTachographG1Download::ReadFiles() {
    ReadUnsignedFile(0xC108, 194);
    ReadUnsignedFile(0xC100, 194);
    // Card_Download is read as the card holds it before this download updates it.
    if (FType == 1) {
        ReadListedFile(0x0501, 10);
        ReadListedFile(0x0520, 143);
        ReadListedFile(0x050E, 4);
        ReadListedFile(0x0521, 53);
    } else if (FType == 2) {
        ReadListedFile(0x0501, 11);
        ReadListedFile(0x0520, 211);
        ReadListedFile(0x0509, 2);
        ReadListedFile(0x050A, 105 * FCalibrations + 3);
    }
    if (FType == 1 || FType == 2) {
        // With 12 events this is 1728 bytes, read in chunks of 253 as six full ones and one of
        // 210. With none the length is 0: ReadFile refuses it, no signature is asked for and
        // NoteIfMissing does not count it as missing.
        ReadListedFile(0x0502, 144 * FEvents);
        ReadListedFile(0x0503, 48 * FFaults);
        ReadListedFile(0x0504, FActivity + 4);
        ReadListedFile(0x0505, 31 * FVehicles + 2);
        ReadListedFile(0x0506, 10 * FPlaces + 1);
        ReadListedFile(0x0507, 19);
        ReadListedFile(0x0508, 46);
        ReadListedFile(0x0522, FType == 1 ? 280 : 10);
    } else {
        FHost.Log("Carte non supportée");
    }
}

} // namespace tal::download
