/*
 * Serves the polling page on one side and takes card and key events on the other, with the queue
 * FAvailable between them. Receive turns events into a status, a download course and waiting
 * blocks; GetStatus announces the oldest block and GetData hands one over, a card's image from
 * memory or a key's file read at that moment. Verdicts, reports and card updates are kept by block
 * id and can still be asked for once the block is gone. FConnectLock guards connecting, FLock the
 * queue and the maps, FCourseLock the course; Disconnect takes FConnectLock before FLock.
 */
#include "service/TalCardService.h"

#include "core/Exception.h"
#include "core/KeyFile.h"
#include "core/Text.h"
#include "download/ServiceFileList.h"
#include "report/CardReportJson.h"

#include <algorithm>
#include <iterator>

namespace tal::service {

namespace {

// What ends a folder's name in a path of this system (Windows takes both).
#ifdef _WIN32
constexpr const char* PathSeparators = "\\/";
#else
constexpr const char* PathSeparators = "/";
#endif

} // namespace

using namespace download;

std::int32_t TTalCard::Connect() {
    if (!FHost.HubExists()) {
        throw core::Exception("The card service is not ready yet");
    }
    // Stays -1 when a page is connected already; a successful call replaces it with the running
    // count, which Disconnect does not reset.
    std::int32_t result = -1;
    {
        // Two pages connecting at the same moment: one of them gets -1.
        std::lock_guard lock(FConnectLock);
        if (!FConnected) {
            FHost.RegisterReceiverOnce(this);
            FConnected = true;
            result = ++FConnectCount;
        }
    }
    // Posted for a refused call too, and after the lock is released, so the host is not called
    // with it held.
    FHost.PostServiceConnected();
    return result;
}

std::int32_t TTalCard::Disconnect() {
    std::lock_guard connectLock(FConnectLock);
    // Tested under FConnectLock, so of two simultaneous calls one gets 0 and the other -3.
    if (!FConnected) {
        return -3;
    }
    {
        // Empties the queue and nothing more: verdicts and reports stay available by id.
        std::lock_guard lock(FLock);
        while (!FAvailable.empty()) {
            FAvailable.pop_back();
        }
    }
    FConnected = false;
    return 0;
}

std::int32_t TTalCard::GetStatus(TTalCardStatusAnswer& answer) {
    // Clears what the caller passed in, so an answer kept from an earlier poll leaves no old Id or
    // name behind.
    answer = TTalCardStatusAnswer{};
    std::size_t waiting = 0;
    {
        std::lock_guard lock(FLock);
        waiting = FAvailable.size();
        if (waiting > 0) {
            // The front is the oldest block, since AddAvailableData appends. Its name is empty for
            // a card's image, as a name is set for key files alone. With blocks of 100 and 250
            // bytes waiting, Size is 100 and TotalSize 350.
            answer.Id = FAvailable.front()->FId;
            answer.Size = FAvailable.front()->FSize;
            answer.SValue = FAvailable.front()->FName;
            for (const auto& entry : FAvailable) {
                answer.TotalSize += entry->FSize;
            }
        }
    }
    if (waiting > 0) {
        // Waiting data hides the card or key status until the queue is empty. After that Size and
        // TotalSize change meaning: progress out of 100, with Id 0.
        answer.Status = tsDataWaiting;
    } else {
        answer.Status = FStatus;
        answer.Size = FProgress;
        answer.TotalSize = 100;
    }
    return 0;
}

std::int32_t TTalCard::GetData(std::int32_t id, std::vector<std::uint8_t>& data) {
    data.clear();
    std::unique_ptr<TTalcAvailableData> entry;
    {
        std::lock_guard lock(FLock);
        const auto found =
            std::find_if(FAvailable.begin(), FAvailable.end(),
                         [id](const auto& candidate) { return candidate->FId == id; });
        if (found == FAvailable.end()) {
            return -1;
        }
        // The block leaves the queue before its bytes are read. Two callers can therefore not both
        // get it, and a key file whose read fails is not offered again.
        entry = std::move(*found);
        FAvailable.erase(found);
        // Once the page has taken every file of a key, a card inserted while the key stays
        // plugged in is read again: otherwise its download would wait, unseen, for the key's
        // removal.
        if (!entry->FKey.empty() &&
            std::none_of(FAvailable.begin(), FAvailable.end(),
                         [&](const auto& other) { return other->FKey == entry->FKey; })) {
            FKeyBusy = false;
        }
    }
    // An empty path marks a card's image, already in memory; a key's file has its path and is read
    // below.
    if (entry->FPath.empty()) {
        data = std::move(entry->FImage);
        // The image is in the page's hands and was checked: the card may now be told.
        if (FUpdateCards && entry->FSource != nullptr &&
            entry->FSource->RecordCardDownload(entry->FSessionId)) {
            std::lock_guard lock(FLock);
            // Links the session to the block, because the later dsetCardUpdated event names the
            // session while the page asks by block id.
            FUpdatesAsked[entry->FSessionId] = entry->FId;
        }
        return 0;
    }
    // Read from the key now, outside the lock, by the path recorded when it was announced, on
    // a thread that may be left behind: the read owns what it fills.
    struct TKeyRead {
        // Shared between this call and the reading thread: if the wait is given up, the thread can
        // go on filling it after this call has returned.
        TFileRead Result = TFileRead::frUnreadable;
        std::vector<std::uint8_t> Data;
    };
    auto read = std::make_shared<TKeyRead>();
    // Everything is captured by copy or shared pointer. A reference to entry or to a member would
    // dangle once a thread left behind outlives this call.
    const auto wait = FKeyReads.Run(
        [read, reader = FReadFile, path = entry->FPath, size = entry->FSize, key = entry->FKey,
         listed = entry->FListed] { read->Result = reader(path, size, read->Data, key, listed); });
    // Data and Result must not be touched unless the read has finished, since the thread may still
    // be writing them.
    if (wait != core::TAbandonableThreads::TWait::twDone) {
        FHost.Log("Clé sans réponse, fichier non lu : " + entry->FPath);
        return -1;
    }
    data = std::move(read->Data);
    switch (read->Result) {
    case TFileRead::frRead:
        // An empty file counts as no data, so the page gets -1 although the read itself succeeded.
        return data.empty() ? -1 : 0;
    case TFileRead::frTooLarge:
        FHost.Log("Fichier trop grand, non lu : " + entry->FPath);
        return -1;
    case TFileRead::frNotAPlainFile:
        FHost.Log("Pas un fichier ordinaire, non lu : " + entry->FPath);
        return -1;
    case TFileRead::frNotTheListedFile:
        FHost.Log("Fichier remplacé depuis la lecture de la clé, non lu : " + entry->FPath);
        return -1;
    case TFileRead::frUnreadable:
        // The one failed result that leaves no line in the log.
        break;
    }
    return -1;
}

// Tells whether GetData for this id would go to a key rather than to memory. The block stays in
// the queue, so the answer holds until someone takes it.
bool TTalCard::DataReadsFile(std::int32_t id) {
    std::lock_guard lock(FLock);
    return std::any_of(FAvailable.begin(), FAvailable.end(), [id](const auto& entry) {
        return entry->FId == id && !entry->FPath.empty();
    });
}

// Takes FLock itself, so it is to be called without that lock held, as Receive does.
bool TTalCard::CardBusy() {
    std::lock_guard lock(FLock);
    return !FCardSessions.empty();
}

void TTalCard::Receive(TDarbSource* src, std::uint32_t sessionId, TDarbSourceEventType evType,
                       const std::string& originKey, const std::string& eventLoad,
                       std::int32_t size) {
    // A card and a download key are never handled at the same time.
    if (src != nullptr) {
        // An event refused here or below is dropped, not queued for later: whichever of card and
        // key came first keeps the service until it is done.
        if (!FKeyBusy) {
            ReceiveCardEvent(*src, sessionId, evType);
        }
    } else if (!CardBusy()) {
        ReceiveKeyEvent(evType, originKey, eventLoad, size);
    }
}

std::string TTalCard::FileListToRead() const {
    // With no page connected the list is empty, which by the receiver's contract means no files
    // are read from the card.
    return FConnected ? FileListOf(FFileSelection) : std::string();
}

void TTalCard::ReceiveCardEvent(TDarbSource& src, std::uint32_t sessionId,
                                TDarbSourceEventType evType) {
    switch (evType) {
    case dsetConnecting: {
        // The status is for a connected page, but the session below is recorded in either case, so
        // that CardBusy holds keys off from the moment a card goes in.
        if (FConnected) {
            FStatus = tsCardInserted;
        }
        {
            std::lock_guard course(FCourseLock);
            FCourse = {}; // another card: its own course
        }
        std::lock_guard lock(FLock);
        FCardSessions.insert(sessionId);
        break;
    }
    case dsetConnected:
        if (FConnected) {
            FStatus = tsCardConnected;
            std::lock_guard lock(FLock);
            FCardSessions.insert(sessionId);
        }
        break;
    case dsetIdentified:
        if (FConnected) {
            FStatus = tsCardIdentified;
        }
        break;
    case dsetError: {
        // Errors are handled with no page connected as well: the user at the machine still has to
        // hear of them.
        std::string reason = src.GetSessionFailure(sessionId);
        DownloadFailed(reason.empty() ? "erreur de lecture" : reason, CardNamed(src, sessionId));
        break;
    }
    case dsetDataAvailable:
        if (FConnected) {
            // Done, though what it lacks is said with it.
            const std::string warning = src.GetSessionWarning(sessionId);
            {
                // The course reads as done before the check has run. Verdict and Verified are left
                // empty here and filled in below, so LastDownload may briefly show a finished
                // download without a verdict.
                std::lock_guard course(FCourseLock);
                FCourse = {TDownloadState::dsDone, warning, {}, {}};
            }
            if (!warning.empty()) {
                FHost.Alert("Carte téléchargée, " + warning);
            }
            FProgress = 100;
            auto entry = std::make_unique<TTalcAvailableData>();
            src.WriteSessionData(sessionId, entry->FImage); // filled before the lock is taken
            entry->FSize = static_cast<std::int32_t>(entry->FImage.size());
            entry->FSessionId = sessionId;
            // Kept for GetData, which asks this source to tell the card of its download.
            // RemoveCardSession drops the block when the session ends, and the pointer with it.
            entry->FSource = &src;
            std::optional<TImageVerdict> verdict;
            std::string line = "Carte" + CardNamed(src, sessionId) + " téléchargée : " +
                               std::to_string(entry->FSize) + " octets";
            // With no checker set there is no verdict and no verdict alert, and the report later
            // says null for verified.
            if (FCheckImage) {
                verdict = FCheckImage(entry->FImage);
                line += ", " + verdict->Words;
                std::string holder;
                src.GetSessionHolderName(sessionId, holder);
                FHost.Alert(VerdictAlert(core::Trimmed(holder), *verdict));
                std::lock_guard course(FCourseLock);
                FCourse.Verdict = verdict->Words;
                FCourse.Verified = verdict->Verified;
            }
            // The card and the outcome in one line, for whoever reads the log.
            FHost.Log(line + (warning.empty() ? "" : ", " + warning));
            // Has to come before AddAvailableData, which takes the entry and its image away. An
            // image that gives no report is still offered to the page.
            std::optional<report::TCardReport> cardReport =
                report::CardReportOfImage(entry->FImage);
            const std::int32_t id = AddAvailableData(std::move(entry));
            std::lock_guard lock(FLock);
            if (verdict) {
                // Stored apart from the block so that it can be asked for after GetData has
                // removed the block. Ids only grow, so trimming from the lowest forgets the oldest
                // downloads first.
                FVerdicts[id] = *verdict;
                while (FVerdicts.size() > KeptVerdicts) {
                    FVerdicts.erase(FVerdicts.begin()); // the oldest id
                }
            }
            if (cardReport) {
                FReports[id] = std::move(*cardReport);
                while (FReports.size() > KeptVerdicts) {
                    FReports.erase(FReports.begin());
                }
            }
        }
        break;
    case dsetDisconnected: {
        // A removal is a failure only while the course is still reading; after done or failed it
        // is the normal end. The state is copied out in its own block because DownloadFailed takes
        // FCourseLock itself.
        bool cutShort = false;
        {
            std::lock_guard course(FCourseLock);
            cutShort = FCourse.State == TDownloadState::dsReading;
        }
        if (cutShort) {
            DownloadFailed("carte retirée avant la fin de la lecture", CardNamed(src, sessionId));
        }
        RemoveCardSession(sessionId);
        if (FConnected) {
            FStatus = tsCardSessionEnded;
        }
        break;
    }
    case dsetCardUpdated: {
        const TCardDownloadUpdate update = src.GetSessionCardUpdate(sessionId);
        {
            std::lock_guard lock(FLock);
            const auto asked = FUpdatesAsked.find(sessionId);
            // Moves the entry from asked to answered: with session 3 asked for block 7,
            // FUpdatesAsked[3] goes and FCardUpdates[7] appears. A session that is no longer
            // listed stores nothing, though a failure is still announced below.
            if (asked != FUpdatesAsked.end()) {
                FCardUpdates[asked->second] = update;
                FUpdatesAsked.erase(asked);
                while (FCardUpdates.size() > KeptVerdicts) {
                    FCardUpdates.erase(FCardUpdates.begin());
                }
            }
        }
        if (!update.Written) {
            FHost.Alert(CardUpdateAlert(update.Problem));
        }
        break;
    }
    case dsetProgress:
        if (FConnected) {
            {
                std::lock_guard course(FCourseLock);
                // The first progress event starts a fresh course, and later ones leave it alone.
                // This is also what makes a removal from here on count as cut short.
                if (FCourse.State != TDownloadState::dsReading) {
                    FCourse = {TDownloadState::dsReading, {}, {}, {}};
                }
            }
            FProgress = src.GetSessionProgress(sessionId);
            FStatus = tsCardDownloading;
        }
        break;
    default:
        break;
    }
}

// Gives " number (holder)" with a leading blank, ready to append to a word such as "Carte", or
// nothing at all. Without a number the holder is left out too.
std::string TTalCard::CardNamed(TDarbSource& src, std::uint32_t sessionId) {
    std::string number;
    std::string holder;
    src.GetSessionIdentifier(sessionId, number);
    src.GetSessionHolderName(sessionId, holder);
    number = core::Trimmed(number);
    holder = core::Trimmed(holder);
    if (number.empty()) {
        return "";
    }
    return " " + number + (holder.empty() ? "" : " (" + holder + ")");
}

// Checks and sets the state under one lock, so two failure events for the same card give one
// alert. The log and the alert come after the lock is released.
void TTalCard::DownloadFailed(const std::string& reason, const std::string& card) {
    {
        std::lock_guard course(FCourseLock);
        if (FCourse.State == TDownloadState::dsFailed) {
            return; // said once: the card's removal after an error adds nothing
        }
        FCourse = {TDownloadState::dsFailed, reason, {}, {}};
    }
    FHost.Log("Échec du téléchargement de la carte" + card + " : " + reason);
    FHost.LastingAlert(FailureAlert(reason)); // it stays until the user has seen it
}

std::string TTalCard::FailureAlert(const std::string& reason) {
    return "Échec de la lecture de la carte : retirez-la et réinsérez-la (" + reason + ")";
}

// Picks the user's sentence by searching the checker's words for known phrases, first match wins.
// The tests run in order of weight: words holding both "absent" and "signature" give "image
// incomplète ou modifiée". The phrases must match the checker's wording byte for byte; a change
// there falls back to the general sentence.
std::string TTalCard::VerdictAlert(const std::string& holder, const TImageVerdict& verdict) {
    const std::string card = holder.empty() ? "Carte" : "Carte de " + holder;
    if (verdict.Verified) {
        return card + " téléchargée et vérifiée";
    }
    // The check's first failure, by what it means for the user.
    const std::string& words = verdict.Words;
    const auto says = [&words](const char* text) { return words.find(text) != std::string::npos; };
    const char* plain = "certificats ou signatures invalides";
    if (says("racine non disponible")) {
        plain = "certificat européen manquant";
    } else if (says("d'une autre carte")) {
        plain = "l'image mêle deux cartes";
    } else if (says("non signé") || says("en double") || says("absent") || says("inattendu") ||
               says("sans fichier")) {
        plain = "image incomplète ou modifiée";
    } else if (says("signature")) {
        plain = "signature invalide";
    }
    return card + " téléchargée mais non authentifiée : " + plain;
}

std::string TTalCard::CardUpdateAlert(const std::string& problem) {
    return "Téléchargement conservé, mais la carte n'a pas enregistré sa date (" + problem + ")";
}

// Joins what is known of a block under one hold of FLock, so report, verdict and update belong to
// the same moment. Needs the stored report alone, not a waiting block; an id whose report was
// trimmed or never made gives nothing.
std::optional<std::string> TTalCard::CardReport(std::int32_t id, std::chrono::sys_seconds now) {
    std::lock_guard lock(FLock);
    const auto found = FReports.find(id);
    if (found == FReports.end()) {
        return std::nullopt;
    }
    report::TReportContext context;
    context.Id = id;
    context.Now = now;
    if (const auto verdict = FVerdicts.find(id); verdict != FVerdicts.end()) {
        context.Verified = verdict->second.Verified;
        context.VerdictWords = verdict->second.Words;
    }
    // An answer from the card comes first, then a request still open, then the setting. If none
    // applies the context keeps usNotAsked. Asking in this order keeps a recorded result visible
    // even when FUpdateCards is off.
    if (const auto update = FCardUpdates.find(id); update != FCardUpdates.end()) {
        context.Update = update->second.Written ? report::TUpdateState::usWritten
                                                : report::TUpdateState::usFailed;
        context.UpdateProblem = update->second.Problem;
    } else if (std::any_of(FUpdatesAsked.begin(), FUpdatesAsked.end(),
                           [id](const auto& asked) { return asked.second == id; })) {
        context.Update = report::TUpdateState::usWaiting;
    } else if (!FUpdateCards) {
        context.Update = report::TUpdateState::usOff;
    }
    // Still under the lock, because found points into FReports.
    return report::CardReportJson(found->second, context);
}

// Gives nothing while the card's answer is awaited, as well as for an id that was never asked or
// was trimmed.
std::optional<TCardDownloadUpdate> TTalCard::CardUpdate(std::int32_t id) {
    std::lock_guard lock(FLock);
    const auto found = FCardUpdates.find(id);
    return found == FCardUpdates.end() ? std::nullopt
                                       : std::optional<TCardDownloadUpdate>(found->second);
}

TDownloadCourse TTalCard::LastDownload() const {
    // Returned as a copy made under the lock, so the state and its texts fit together.
    std::lock_guard course(FCourseLock);
    return FCourse;
}

const char* DownloadStateWord(TDownloadState state) {
    switch (state) {
    case TDownloadState::dsReading:
        return "reading";
    case TDownloadState::dsDone:
        return "done";
    case TDownloadState::dsFailed:
        return "failed";
    case TDownloadState::dsNone:
        break;
    }
    return "none";
}

void TTalCard::ReceiveKeyEvent(TDarbSourceEventType evType, const std::string& originKey,
                               const std::string& eventLoad, std::int32_t size) {
    switch (evType) {
    case dsetConnecting:
        // Set without a connected page too, so card events are refused while the key is being
        // examined. Cleared when the key goes, or by GetData with the key's last file.
        FKeyBusy = true;
        break;
    case dsetConnected:
        if (FConnected) {
            FStatus = tsKeyConnected;
            FKeyBusy = true;
        }
        break;
    case dsetDataAvailable:
        if (FConnected) {
            auto entry = std::make_unique<TTalcAvailableData>();
            // Ties the file to its key: GetData counts what is left by it, and RemoveAvailableData
            // finds it again when the key is pulled out.
            entry->FKey = originKey;
            entry->FPath = eventLoad;
            // "/media/key/A.DDD" shows as "A.DDD", and a path without a separator is shown whole.
            // FPath keeps the original bytes, since converted ones might not open the file.
            const std::size_t slash = eventLoad.find_last_of(PathSeparators);
            // The name the page shows: a key's names may be in a legacy code page, and two of
            // them must not read alike.
            entry->FName = core::NameAsUtf8(
                slash == std::string::npos ? eventLoad : eventLoad.substr(slash + 1));
            entry->FSize = size;
            // Taken at the announcement and compared at the read, so a file put in its place
            // meanwhile is refused. When the host knows nothing, the comparison is skipped.
            entry->FListed = FHost.ListedFile(eventLoad);
            AddAvailableData(std::move(entry));
            FKeyBusy = true; // a file of the key waits for the page
        }
        break;
    case dsetDisconnected:
        // Files not yet taken are dropped, as their paths lead nowhere once the key is out.
        RemoveAvailableData(originKey);
        FStatus = tsKeyRemoved;
        FKeyBusy = false;
        break;
    default:
        break;
    }
}

std::int32_t TTalCard::AddAvailableData(std::unique_ptr<TTalcAvailableData> entry) {
    std::lock_guard lock(FLock);
    // Counted up under the lock, so two blocks never share an id and the queue stays in id order.
    // The id is copied before the move, after which entry is null.
    entry->FId = ++FLastId;
    const std::int32_t id = entry->FId;
    FAvailable.push_back(std::move(entry));
    return id;
}

std::optional<TImageVerdict> TTalCard::Verification(std::int32_t id) {
    std::lock_guard lock(FLock);
    const auto found = FVerdicts.find(id);
    return found == FVerdicts.end() ? std::nullopt : std::optional<TImageVerdict>(found->second);
}

void TTalCard::RemoveAvailableData(const std::string& key) {
    std::lock_guard lock(FLock);
    for (auto it = FAvailable.end(); it != FAvailable.begin();) {
        --it;
        // The path test spares card images, whose key is empty, even if an empty key were passed.
        if ((*it)->FKey == key && !(*it)->FPath.empty()) {
            // Erasing gives the position after the removed block and the loop steps back from
            // there, so walking from the end neither skips a block nor uses a dead iterator.
            it = FAvailable.erase(it);
        }
    }
}

void TTalCard::RemoveCardSession(std::uint32_t sessionId) {
    std::lock_guard lock(FLock);
    // Only the ended session's image goes: another card read at the same time keeps its own.
    FAvailable.erase(std::remove_if(FAvailable.begin(), FAvailable.end(),
                                    [sessionId](const auto& entry) {
                                        return entry->FPath.empty() &&
                                               entry->FSessionId == sessionId;
                                    }),
                     FAvailable.end());
    // With the last session gone CardBusy turns false and key events are taken again.
    FCardSessions.erase(sessionId);
    FUpdatesAsked.erase(sessionId); // its card went before it could be told
}

// Reads a key's file into data, at most offeredSize bytes and never beyond MaxKeyFileBytes. The
// checks come first and work on the opened file: its kind, its identity, then its size. A result
// other than frRead leaves data empty.
TTalCard::TFileRead TTalCard::ReadFileData(const std::string& path, std::int32_t offeredSize,
                                           std::vector<std::uint8_t>& data, const std::string& root,
                                           const std::optional<core::TFileIdentity>& listed) {
    data.clear();
    core::TKeyFile file = core::TKeyFile::Open(root, path);
    if (file.State() != core::TKeyFile::TState::Opened) {
        return file.State() == core::TKeyFile::TState::NotAPlainFile ? TFileRead::frNotAPlainFile
                                                                     : TFileRead::frUnreadable;
    }
    // Compares the identity of the file now open, not of its path, so the bytes read below come
    // from the file that was compared.
    if (listed && *listed != file.Identity()) {
        return TFileRead::frNotTheListedFile;
    }
    // Judged by the real size: a file above the maximum is refused outright, while one merely
    // larger than offered is read up to the offer.
    if (file.Size() > static_cast<std::uint64_t>(MaxKeyFileBytes)) {
        return TFileRead::frTooLarge;
    }
    // A negative size becomes 0. The first piece read then adds nothing, the loop ends at the
    // limit, and GetData answers -1 for the empty result.
    const auto limit =
        static_cast<std::size_t>(std::clamp<std::int64_t>(offeredSize, 0, MaxKeyFileBytes));
    try {
        // The smaller of the two sizes, so an offer far above the file's real size claims no
        // needless memory.
        data.reserve(std::min(limit, static_cast<std::size_t>(file.Size())));
        std::uint8_t buffer[65536];
        for (;;) {
            const std::int64_t count = file.Read(buffer, sizeof buffer);
            if (count < 0) {
                data.clear();
                return TFileRead::frUnreadable; // the key pulled out while it was read
            }
            if (count == 0) {
                break;
            }
            // Never more than was offered: a file that grows while it is read stops there.
            const std::size_t taken =
                std::min(static_cast<std::size_t>(count), limit - data.size());
            // Offered 70000 bytes with full reads, the first pass takes 65536 and the second the
            // remaining 4464, whatever more the file holds.
            data.insert(data.end(), buffer, buffer + taken);
            if (data.size() == limit) {
                break;
            }
        }
    } catch (const std::exception&) {
        // Reached when memory runs out, for instance: a partial file is not handed over, and the
        // exception does not leave the reading thread.
        data.clear();
        return TFileRead::frUnreadable;
    }
    return TFileRead::frRead;
}

} // namespace tal::service
