// The first application of a tachograph card (DF Tachograph; on a second-generation card the
// same application as on a first-generation one): EF ICC and EF IC, the application selected,
// identification from EF Application_Identification and EF Identification, the two
// certificates, then every file the receiver's list names, hashed before and signed after its
// read where the list signs it, read in chunks of at most 253 bytes. Command-level failures are
// logged and the procedure goes on with the next file; only the identification's failures end
// it. The image's entries land in the thread's file list.
#pragma once

#include "download/DownloadHost.h"
#include "download/ListEF.h"
#include "download/TachoCommands.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tal::download {

// What the first application's procedure asks of the thread that runs it.
class IIdentificationHost : public IDownloadHost {
public:
    // The receiver's file list as it would be given now: asked before identification only to
    // learn which identification files will be signed.
    virtual std::string FileListForNow() = 0;
    // The base of the progress, from EF Application_Identification.
    virtual void SetExpectedBytes(std::int32_t bytes) = 0;
    // Identification is over (dsetIdentified): the receiver's list is handed over meanwhile.
    virtual void Identified(const std::string& cardNumber, const std::string& holderName) = 0;
};

class TTachographG1Download {
public:
    TTachographG1Download(TTachoCommands& commands, IIdentificationHost& host, TListEF& files,
                          std::mutex& filesLock)
        : FCommands(commands), FHost(host), FFiles(files), FFilesLock(filesLock) {}

    // Reads no more than the link carries in one block (253 bytes at most, as ever).
    // Short reads take at most 253 bytes; a card read with extended commands, as many as the
    // sizes say.
    void SetReadSizes(TReadSizes sizes) {
        FChunkSize = sizes.Even > MaxReadLength ? sizes.Even : std::min(253, sizes.Even);
    }
    // EF ICC and EF IC, selected while the master file is current.
    void ReadMasterFiles();
    // Selects DF Tachograph and identifies the card; false when that failed or the card is not
    // of a type a download reads (logged; the caller raises dsetError and ends; CardType says
    // the type when the card told it).
    bool Identify();
    // The certificates, then the file sequence of the card's type.
    void ReadFiles();
    // After identification: EF Application_Identification's card type (1 driver, 2 workshop, 3
    // control, 4 company); 0 when it could not be read.
    int CardType() const { return FType; }
    // Whether every file listed that the card's type has was read, and signed where the list
    // signs it: a download that missed one is not one to tell the card about.
    bool Complete() const { return FComplete; }

private:
    // 0 for 9000, else -2; the status word is kept for the log line.
    int Result(const TCommandResult& answer);
    // The first count bytes of the answer with its status word, as the answer buffer gives
    // them; "Index out of bounds" when it is shorter.
    static std::vector<std::uint8_t> AnswerBytes(const TCommandResult& answer, int count);

    int SelectFile(std::uint16_t fileId);
    int SelectTachographDF();
    int ReadChunk(std::uint16_t offset, int count, std::vector<std::uint8_t>& stream);
    int ReadFile(std::uint16_t fileId, std::int32_t length);
    int HashFile();
    // PSO: COMPUTE DIGITAL SIGNATURE over the last hash: the 128 bytes of an RSA-1024 signature.
    int ComputeSignature(std::vector<std::uint8_t>& signature);
    int SignFile(std::uint16_t fileId);
    // Puts into the list's entry content that identification read, with the progress its reading
    // would have reported; -1 when the file is not listed.
    int StoreKeptData(std::uint16_t fileId, const std::vector<std::uint8_t>& data);
    // Gives a listed file its signature; -1 when the file is not in the list.
    int StoreSignature(std::uint16_t fileId, std::vector<std::uint8_t> signature);
    void ReadUnsignedFile(std::uint16_t fileId, std::int32_t length);
    void ReadListedFile(std::uint16_t fileId, std::int32_t length);
    // Marks the download incomplete when a listed file (of some length) was not read whole.
    void NoteIfMissing(std::uint16_t fileId, std::int32_t length, bool isSigned);

    static constexpr int SignatureLength = 128;

    TTachoCommands& FCommands;
    IIdentificationHost& FHost;
    TListEF& FFiles;
    std::mutex& FFilesLock; // the list is filled by the receiver inside dsetIdentified
    std::uint16_t FStatusWord = 0;
    bool FComplete = true;
    int FChunkSize = 253;

    // What identification read from a file, and its signature when the file list was expected
    // to ask for one (it was then hashed before the read and signed after it, while selected):
    // the image takes them from here, so that the card sees each command once per download.
    struct TKeptFile {
        std::vector<std::uint8_t> Data;
        std::vector<std::uint8_t> Signature;
    };
    std::map<std::uint16_t, TKeptFile> FKept;

    // From EF Application_Identification: the card's type and its record counts.
    int FType = 0;
    std::int32_t FEvents = 0;
    std::int32_t FFaults = 0;
    std::int32_t FActivity = 0;
    std::int32_t FVehicles = 0;
    std::int32_t FPlaces = 0;
    std::int32_t FCalibrations = 0;
};

} // namespace tal::download
