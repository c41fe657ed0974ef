// The card service: the one object behind ITalCard and ITalCardReceiver. Card and key events
// become a status code, a progress value and a queue of data blocks that a page drains with
// GetStatus and GetData. A card's download image is kept in memory with its block; a key file is
// read from the key when the page fetches it.
#pragma once

#include "core/AbandonableThreads.h"
#include "download/ServiceFileList.h"
#include "report/CardReport.h"
#include "service/InterfaceTalCard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tal::service {

// One waiting block: a card's download image (empty key and path) or a file on a download key.
struct TTalcAvailableData {
    std::int32_t FId = 0;
    std::string FKey;
    std::string FPath;
    std::int32_t FSize = 0;
    std::string FName;
    // Which file the key's listing found under the path, when the host knows.
    std::optional<core::TFileIdentity> FListed;
    // The card image's bytes and the reading session that produced them.
    std::vector<std::uint8_t> FImage;
    std::uint32_t FSessionId = 0;
    download::TDarbSource* FSource = nullptr;
};

// What the check of a card's image found: whether its signatures and certificate chains hold,
// and in words ("Téléchargement vérifié", or what failed).
struct TImageVerdict {
    bool Verified = false;
    std::string Words;
};

// Where the last card's download stands, beyond the status bytes the platform's clients read
// (which stay as they are): a page and the user learn from it that a download failed and why.
enum class TDownloadState { dsNone, dsReading, dsDone, dsFailed };
struct TDownloadCourse {
    TDownloadState State = TDownloadState::dsNone;
    std::string Reason; // why it failed, in words; what a done download lacks
    // A done download's check: its words ("Téléchargement vérifié" or what failed), and whether
    // it held; nothing when no check was made.
    std::string Verdict;
    std::optional<bool> Verified;
};
const char* DownloadStateWord(TDownloadState state); // "none", "reading", "done", "failed"

class TTalCard final : public ITalCard, public ITalCardReceiver {
public:
    explicit TTalCard(ITalCardHost& host) : FHost(host) {}

    std::int32_t Connect() override;
    std::int32_t Disconnect() override;
    std::int32_t GetStatus(TTalCardStatusAnswer& answer) override;
    std::int32_t GetData(std::int32_t id, std::vector<std::uint8_t>& data) override;

    void Receive(download::TDarbSource* src, std::uint32_t sessionId,
                 download::TDarbSourceEventType evType, const std::string& originKey,
                 const std::string& eventLoad, std::int32_t size) override;

    // The card service's file list while a page is connected; none otherwise (the card is then
    // identified only and read again for the page when it connects).
    std::string FileListToRead() const override;
    // Which files a card's download holds: the whole card unless told otherwise (set before
    // the first card comes).
    void SetFileSelection(download::TFileSelection selection) { FFileSelection = selection; }
    // Whether a card is told it was downloaded once the page has fetched its image (on unless
    // told otherwise; set before the first card comes). A card that could not be told is a
    // warning in the log and an alert, never a failed download.
    void SetCardDownloadUpdate(bool update) { FUpdateCards = update; }
    // What the card of the image offered under this id was told, once it was (kept for the
    // last images); nothing before, or for another id.
    std::optional<download::TCardDownloadUpdate> CardUpdate(std::int32_t id);
    // The alert that says a card could not be told.
    static std::string CardUpdateAlert(const std::string& problem);
    // The card report of the image offered under this id (kept for the last images, fetched or
    // not), as JSON: what the image says of the card, the check's verdict, and whether the card
    // was told of its download; nothing for another id or an image that names no card.
    std::optional<std::string> CardReport(std::int32_t id, std::chrono::sys_seconds now);

    // A key file larger than this is neither offered nor read: tachograph files are far smaller
    // (a vehicle unit's download of a year is a few megabytes), and the page's answer holds the
    // content Base64-encoded in memory.
    static constexpr std::int64_t MaxKeyFileBytes = 16 * 1024 * 1024;
    enum class TFileRead { frRead, frUnreadable, frNotAPlainFile, frTooLarge, frNotTheListedFile };
    // The content of a plain file, at most the size it was offered with (a file that grew since
    // gives what was offered); a symbolic link is not followed and a folder, device or FIFO is
    // not read (nothing waits on one). Given the key's mount point, the file is opened beneath
    // it, folder by folder, none followed through a link (a folder swapped for one after the
    // listing would lead elsewhere). Given the listed file, the one opened must be it (a folder
    // or file renamed over the listed one gives another). Never throws.
    static TFileRead ReadFileData(const std::string& path, std::int32_t offeredSize,
                                  std::vector<std::uint8_t>& data, const std::string& root = {},
                                  const std::optional<core::TFileIdentity>& listed = {});
    // How GetData reads a key file: ReadFileData unless a test holds a read back on purpose.
    using TFileReader =
        std::function<TFileRead(const std::string&, std::int32_t, std::vector<std::uint8_t>&,
                                const std::string&, const std::optional<core::TFileIdentity>&)>;
    void SetFileReader(TFileReader reader) { FReadFile = std::move(reader); }
    // A key's file system may stop answering for good (a FUSE daemon stopped, a failing stick):
    // each key read runs on a thread of its own, a few at most, and GetData answers -1 at this
    // deadline, the read left behind; the service's status is not touched.
    static constexpr std::size_t MaxKeyReads = 4;
    static constexpr std::chrono::seconds KeyReadDeadline{10};
    void SetKeyReadDeadline(std::chrono::milliseconds deadline) { FKeyReads.SetDeadline(deadline); }
    // At quit, before the HTTP workers are joined: a GetData waiting on a stalled key answers -1
    // at once, and no key read starts any more.
    void StopWaitingForKeys() { FKeyReads.StopWaiting(); }
    // Whether GetData(id) reads a file: a key's file does, a card image (held in memory) and an
    // id nothing waits under do not.
    bool DataReadsFile(std::int32_t id);

    // Checks each card image once it is read, before it is offered: the verdict is logged and
    // said to the user, and kept for the page (Verification). An image that fails is offered
    // all the same: it is what the card holds.
    using TImageChecker = std::function<TImageVerdict(const std::vector<std::uint8_t>& image)>;
    void SetImageChecker(TImageChecker checker) { FCheckImage = std::move(checker); }
    // The verdict on the card image offered under this id (kept for the last images, fetched
    // or not); nothing for another id, or without a checker.
    std::optional<TImageVerdict> Verification(std::int32_t id);
    static constexpr std::size_t KeptVerdicts = 32;

    // The last card download's course: reading from its first progress, done once its image
    // is offered, failed with the reason when the card answered an error, stopped answering
    // or was pulled out before its image was whole.
    TDownloadCourse LastDownload() const;
    // The alert that says a download failed.
    static std::string FailureAlert(const std::string& reason);
    // The alert of a downloaded card's check, in plain words first, naming the holder when
    // known: "Carte de DUBOIS Nathalie téléchargée et vérifiée", or what keeps it from being
    // authenticated ("… mais non authentifiée : certificat européen manquant"). The check's
    // own words (a key identifier, a file number) are for the log and the page.
    static std::string VerdictAlert(const std::string& holder, const TImageVerdict& verdict);

private:
    void ReceiveCardEvent(download::TDarbSource& src, std::uint32_t sessionId,
                          download::TDarbSourceEventType evType);
    void ReceiveKeyEvent(download::TDarbSourceEventType evType, const std::string& originKey,
                         const std::string& eventLoad, std::int32_t size);
    std::int32_t AddAvailableData(std::unique_ptr<TTalcAvailableData> entry);
    void RemoveAvailableData(const std::string& key);
    void RemoveCardSession(std::uint32_t sessionId);
    bool CardBusy();

    ITalCardHost& FHost;
    TFileReader FReadFile = &TTalCard::ReadFileData; // set before the service is used
    core::TAbandonableThreads FKeyReads{MaxKeyReads, KeyReadDeadline};
    TImageChecker FCheckImage;
    download::TFileSelection FFileSelection = download::TFileSelection::fsWholeCard;
    std::atomic<bool> FUpdateCards{true};
    // The ids of the card images fetched whose card was asked to record it, by session; and
    // what each card was told, by id (the last KeptVerdicts). FLock.
    std::map<std::uint32_t, std::int32_t> FUpdatesAsked;
    std::map<std::int32_t, download::TCardDownloadUpdate> FCardUpdates;
    std::map<std::int32_t, report::TCardReport> FReports; // FLock; the last KeptVerdicts
    std::map<std::int32_t, TImageVerdict> FVerdicts; // FLock; the last KeptVerdicts
    // card: " NUMBER (HOLDER)" as CardNamed gives it, or empty.
    void DownloadFailed(const std::string& reason, const std::string& card = "");
    // " F1000000123456 1 (DUBOIS Nathalie)" for the log, or empty before identification.
    static std::string CardNamed(download::TDarbSource& src, std::uint32_t sessionId);
    mutable std::mutex FCourseLock;
    TDownloadCourse FCourse; // FCourseLock
    std::atomic<bool> FConnected{false};
    std::int32_t FConnectCount = 0;
    std::atomic<std::int32_t> FStatus{tsNothing};
    std::atomic<std::int32_t> FProgress{0};
    std::atomic<bool> FKeyBusy{false};
    std::mutex FConnectLock;
    std::mutex FLock; // the queue and the card sessions
    std::set<std::uint32_t> FCardSessions;
    std::int32_t FLastId = 0;
    std::vector<std::unique_ptr<TTalcAvailableData>> FAvailable;
};

} // namespace tal::service
