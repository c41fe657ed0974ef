/*
 * Watches the card readers and runs one reading thread with one session for each card that
 * arrives. The watcher calls CardFound, which registers the session and starts the thread; the
 * thread's news comes back through ThreadEvent, which stores the results in the session and then
 * passes the event to the listener, who fetches them by session id. FSessionsLock guards the
 * sessions. Reading threads use the watcher's context, so the watcher is replaced only when none
 * is left, and a timer looks for stalled cards and for a lost service.
 */
#include "download/DarbSource1BCard.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tal::download {

using namespace pcsc;

namespace {

const char* const DriverCardAtr = "3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5D";

} // namespace

// With no handler set, the changes of this pass are not walked at all.
void TCardWatchTal::DoSelectedStateChange() {
    if (!OnAtrFound) {
        return;
    }
    // Every reader whose card arrived in this pass is reported: two cards inserted within one
    // period (or present at start-up) are two downloads, not one.
    bool reportedCard = false;
    WalkChangedReaders(
        [this, &reportedCard](const std::string& name, const TSelectedReaderState& state) {
            OnAtrFound(*this, &state.Atr(), name);
            reportedCard = true;
            return true;
        });
    // No card arrived in this pass, so the change is something else, such as a departure;
    // CardFound ignores a report without an ATR.
    if (!reportedCard) {
        ReportFirstChangedReader();
    }
}

TDarbSource1BCard::TDarbSource1BCard(core::IEventLoop& loop, TLogEvent onLog)
    : OnLog(std::move(onLog)), FLoop(loop) {
    FWatcher = std::make_unique<TCardWatchTal>(&FLoop);
    StartWatching();
    FRetryTimer = FLoop.CreateTimer();
    FRetryTimer->SetInterval(ServiceRetryPeriodMs);
    FRetryTimer->OnTimer = [this] {
        FailStalledReadings();
        RetryWatching();
    };
    FRetryTimer->SetEnabled(true);
}

// The timer goes first so that no tick can start a new watcher during the teardown. All threads
// are told to stop before the first is waited for, so they wind down together, and the watcher
// goes only after them because they use its context.
TDarbSource1BCard::~TDarbSource1BCard() {
    FRetryTimer.reset();
    for (const auto& thread : FThreads) {
        thread->Terminate();
    }
    for (const auto& thread : FThreads) {
        thread->WaitFor();
    }
    FThreads.clear();
    FWatcher.reset();
    std::lock_guard lock(FSessionsLock);
    while (!FSessions.empty()) {
        FSessions.pop_back();
    }
}

void TDarbSource1BCard::StartWatching() {
    FWatcher->SetScope(dsSystem);
    WatchIfReaders();
}

void TDarbSource1BCard::WatchIfReaders() {
    const int readers = FWatcher->GetReaderCount();
    if (readers == 0) {
        // The absence of readers is logged once and then only counted. If three more calls find
        // none, FNoReaderRepeats reaches 3, and the first call that finds a reader logs that
        // figure and resets both fields.
        if (FNoReaderSaid) {
            ++FNoReaderRepeats;
        } else {
            ThreadLog(this, "Pas de lecteur carte connecté");
            FNoReaderSaid = true;
        }
        // From here a null FWatcher stands for "no readers". RetryWatching then looks for some at
        // each tick and does not take this state for a lost service.
        FWatcher->Disconnect();
        FWatcher.reset();
        return;
    }
    if (FNoReaderRepeats > 0) {
        ThreadLog(this, "Pas de lecteur carte connecté : constaté encore " +
                            std::to_string(FNoReaderRepeats) + " fois");
    }
    FNoReaderSaid = false;
    FNoReaderRepeats = 0;
    ThreadLog(this, "Nombre de lecteur(s) carte connecté(s) : " + std::to_string(readers));
    // The handler is set before the readers are selected and the first tick is posted, since a
    // pass without a handler reports nothing.
    FWatcher->OnAtrFound = [this](card::TCardWatch2& sender, const TAtr* atr,
                                  const std::string& readerName) {
        TAL_ASSERT_LOOP_THREAD(FLoop);
        CardFound(sender, atr, readerName);
    };
    FWatcher->UpdateReaderList();
    TAtr driverCard;
    driverCard.SetHex(DriverCardAtr);
    FWatcher->AddAtr(driverCard);
    FWatcher->SetWatchSelectedReaders(true);
    FWatcher->SelectAllReaders();
    // A card already in a reader is read at once, not at the end of the first period.
    FWatcher->PostWatchTick();
}

// Joins and drops the threads that have finished, and returns true when none is left, also when
// there were none. Callers take true as leave to replace the watcher. A session holds its own
// reference to its thread, so the object may outlive its removal here.
bool TDarbSource1BCard::ReapThreads() {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    for (auto it = FThreads.begin(); it != FThreads.end();) {
        if ((*it)->Finished()) {
            (*it)->WaitFor();
            it = FThreads.erase(it);
        } else {
            ++it;
        }
    }
    return FThreads.empty();
}

void TDarbSource1BCard::RestartWatching() {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    // A reading thread uses the watcher's context until its very end, after its session is gone.
    const bool idle = ReapThreads();
    // A watcher that is still connected is kept and only its list of readers is renewed, and even
    // that waits until no reading is under way.
    if (FWatcher && FWatcher->Connected()) {
        if (!idle) {
            return;
        }
        FWatcher->UpdateReaderList();
        FWatcher->SelectAllReaders();
        return;
    }
    // No watcher, or one whose context the service dropped: start afresh.
    if (!idle) {
        return;
    }
    FWatcher = std::make_unique<TCardWatchTal>(&FLoop);
    FWatcher->SetScope(dsSystem);
    WatchWithNewContext();
}

// Fails the sessions whose card has left a command unanswered for FCommandDeadline or longer.
// FStalled makes sure that a session is reported once, however many ticks follow.
void TDarbSource1BCard::FailStalledReadings() {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    const auto now = Now();
    // The ids are gathered under the lock and the events sent after it is released, because a
    // listener may call GetSessionFailure, which takes the same lock. FFailure is already filled
    // in by then.
    std::vector<std::uint32_t> stalled;
    {
        std::lock_guard lock(FSessionsLock);
        for (const auto& session : FSessions) {
            const auto sent = session->FThread->CommandSentAt();
            // A reading over (its card being told it was downloaded) fails no more.
            if (session->FStalled || !sent || now - *sent < FCommandDeadline ||
                session->FThread->ReadingOver()) {
                continue;
            }
            session->FStalled = true;
            session->FFailure =
                "la carte ne répond plus (une commande attend sa réponse depuis " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *sent)
                                   .count()) +
                " s)";
            stalled.push_back(session->FThread->SessionId());
        }
    }
    for (const std::uint32_t sessionId : stalled) {
        ThreadLog(this, "Erreur de lecture carte : la carte ne répond plus");
        DoEvent(dsetError, sessionId);
    }
}

// Asks every reading to stop and waits at most the given time, holding up the loop thread
// meanwhile. It polls Finished rather than calling WaitFor, which could block past the limit on a
// silent card. With no threads it returns true at once; with a zero wait it checks once. The
// threads stay in FThreads for ReapThreads or the destructor.
bool TDarbSource1BCard::StopReadings(std::chrono::milliseconds wait) {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    for (const auto& thread : FThreads) {
        thread->Terminate();
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const bool allEnded = std::all_of(FThreads.begin(), FThreads.end(),
                                          [](const auto& thread) { return thread->Finished(); });
        if (allEnded) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Does nothing while the watcher is connected. Otherwise it looks for a service with readers, at
// each tick, until one is found.
void TDarbSource1BCard::RetryWatching() {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    if (FWatcher && FWatcher->Connected()) {
        return;
    }
    // The flag keeps the loss to one log line per outage, though the old watcher may stay in place
    // for several ticks while readings end.
    if (FWatcher && !FServiceLost) {
        FServiceLost = true;
        ThreadLog(this, ServiceGoneLine);
    }
    // A reading thread uses the old context until its very end.
    if (!ReapThreads()) {
        return;
    }
    // Tried on a watcher of its own, so that a service still away (or without readers) leaves
    // no line in the log each period.
    auto candidate = std::make_unique<TCardWatchTal>(&FLoop);
    candidate->SetScope(dsSystem);
    if (!candidate->Connected() || candidate->GetReaderCount() == 0) {
        return;
    }
    // The old watcher is given up only now that the new one is connected and has seen at least one
    // reader.
    FWatcher = std::move(candidate);
    WatchWithNewContext();
}

// The return of the service is logged only if its loss was, and before the reader count that
// WatchIfReaders logs.
void TDarbSource1BCard::WatchWithNewContext() {
    if (FServiceLost && FWatcher->Connected()) {
        FServiceLost = false;
        ThreadLog(this, ServiceBackLine);
    }
    WatchIfReaders();
}

// Starts a reading for each card present that no session is taking care of. A reader is left alone
// if one of its sessions is still reading or has been given its file list; a session that is over
// and never got a list does not hold the card back.
void TDarbSource1BCard::ReadCardsWaitingForThePage() {
    TAL_ASSERT_LOOP_THREAD(FLoop);
    if (!FWatcher || !FWatcher->Connected()) {
        return;
    }
    for (int i = 0; i < FWatcher->GetSelectedReaderCount(); ++i) {
        std::string reader;
        FWatcher->GetSelectedReaderName(i, reader);
        const TSelectedReaderState& state = FWatcher->GetSelectedReaderState(i);
        if (!state.States().Contains(rsCardPresent) || state.Atr().Length() == 0) {
            continue;
        }
        bool leaveAlone = false;
        {
            // The lock is confined to this block because CardFound takes it again through
            // NewSessionId.
            std::lock_guard lock(FSessionsLock);
            for (const auto& session : FSessions) {
                const TThreadLectureCarte& thread = *session->FThread;
                if (thread.ReaderName() == reader &&
                    (!thread.ReadingOver() || thread.FileListGiven())) {
                    leaveAlone = true;
                }
            }
        }
        if (!leaveAlone) {
            CardFound(*FWatcher, &state.Atr(), reader);
        }
    }
}

int TDarbSource1BCard::ReaderCount() {
    return FWatcher ? FWatcher->GetReaderCount() : 0;
}

int TDarbSource1BCard::SessionCount() {
    std::lock_guard lock(FSessionsLock);
    return static_cast<int>(FSessions.size());
}

void TDarbSource1BCard::ThreadLog(const void*, const std::string& message) {
    if (OnLog) {
        OnLog(this, message);
    }
}

// Details go to the main log when no one listens for them separately.
void TDarbSource1BCard::ThreadDetail(const void* sender, const std::string& message) {
    if (OnDetail) {
        OnDetail(this, message);
    } else {
        ThreadLog(sender, message);
    }
}

// Skips 0 and the ids still in use: after 7, with a session 8 alive, the next id is 9. The lock is
// held throughout because FindSession does not take it.
std::uint32_t TDarbSource1BCard::NewSessionId() {
    std::lock_guard lock(FSessionsLock);
    for (;;) {
        ++FLastSessionId;
        if (FLastSessionId != 0 && FindSession(FLastSessionId) == nullptr) {
            return FLastSessionId;
        }
    }
}

// Everything is in place before the thread starts: its session, so that its first event finds
// somewhere to store results, the connecting event, so that the listener hears of the session
// first, and the log handlers.
void TDarbSource1BCard::CardFound(card::TCardWatch2&, const TAtr* atr,
                                  const std::string& readerName) {
    if (atr == nullptr) {
        return; // a departure: the reading thread notices it itself
    }
    ReapThreads();
    const std::uint32_t sessionId = NewSessionId();
    auto thread = std::make_shared<TThreadLectureCarte>(readerName, this, sessionId);
    {
        auto session = std::make_unique<TSessionLecture1BCard>();
        session->FThread = thread;
        std::lock_guard lock(FSessionsLock);
        FSessions.push_back(std::move(session));
    }
    // This second reference outlasts the session, which goes at dsetDisconnected while the thread
    // may still be running; ReapThreads needs it to know when the watcher's context is free.
    FThreads.push_back(thread);
    DoEvent(dsetConnecting, sessionId);
    thread->FOnLog = [this](const void* sender, const std::string& message) {
        ThreadLog(sender, message);
    };
    thread->FOnDetail = [this](const void* sender, const std::string& message) {
        ThreadDetail(sender, message);
    };
    thread->Start();
}

// The caller must hold FSessionsLock, and may use the pointer only while it does, since a session
// can be erased once the lock is released. Returns null for an unknown id.
TDarbSource1BCard::TSessionLecture1BCard* TDarbSource1BCard::FindSession(std::uint32_t sessionID) {
    for (const auto& session : FSessions) {
        if (session->FThread->SessionId() == sessionID) {
            return session.get();
        }
    }
    return nullptr;
}

// Each case copies what the event announces from the thread into the session and releases the lock
// before DoEvent, so a listener can call the getters and finds the new values. If the session is
// gone nothing is stored, but the event is still passed on.
void TDarbSource1BCard::ThreadEvent(TThreadLectureCarte& thread, TDarbSourceEventType evType) {
    const std::uint32_t sessionId = thread.SessionId();
    switch (evType) {
    case dsetIdentified: {
        std::lock_guard lock(FSessionsLock);
        if (TSessionLecture1BCard* session = FindSession(sessionId)) {
            session->FCardNumber = thread.CardNumber();
            session->FHolderName = thread.HolderName();
        }
        break;
    }
    case dsetDataAvailable: {
        std::vector<std::uint8_t> image;
        // The image is built before the lock is taken, so other callers do not wait for it, and is
        // then moved into the session without a second copy.
        thread.WriteImage(image);
        std::lock_guard lock(FSessionsLock);
        if (TSessionLecture1BCard* session = FindSession(sessionId)) {
            session->FImage = std::move(image);
            session->FWarning = thread.Warning();
        }
        break;
    }
    case dsetProgress: {
        const std::int32_t expected = thread.ExpectedBytes();
        // A whole percentage, rounded down: 5000 of 12000 bytes gives 41. It stays 0 while the
        // expected size is 0, which also avoids the division by zero.
        const std::int32_t progress =
            expected == 0 ? 0
                          : static_cast<std::int32_t>(std::trunc(
                                static_cast<double>(thread.BytesRead()) / expected * 100.0));
        std::lock_guard lock(FSessionsLock);
        if (TSessionLecture1BCard* session = FindSession(sessionId)) {
            session->FProgress = progress;
        }
        break;
    }
    case dsetDisconnected: {
        // Sent before the session is removed, the reverse of the other events' order, so that the
        // listener can still read its results.
        DoEvent(evType, sessionId);
        std::unique_ptr<TSessionLecture1BCard> ended;
        {
            std::lock_guard lock(FSessionsLock);
            const auto it = std::find_if(FSessions.begin(), FSessions.end(), [&](const auto& s) {
                return s->FThread->SessionId() == sessionId;
            });
            if (it != FSessions.end()) {
                ended = std::move(*it);
                FSessions.erase(it);
            }
        }
        return; // the session goes here, outside the lock
    }
    case dsetError: {
        std::lock_guard lock(FSessionsLock);
        if (TSessionLecture1BCard* session = FindSession(sessionId)) {
            session->FFailure = thread.Failure();
        }
        break;
    }
    case dsetCardUpdated: {
        std::lock_guard lock(FSessionsLock);
        if (TSessionLecture1BCard* session = FindSession(sessionId)) {
            session->FCardUpdate = thread.CardUpdate();
        }
        break;
    }
    case dsetCardBusy:
        return;
    default:
        // Event types beyond dsetCardUpdated are not passed on; the others that have no case above
        // go to the listener with nothing to store.
        if (evType > dsetCardUpdated) {
            return;
        }
        break;
    }
    DoEvent(evType, sessionId);
}

// Appends the image to what the stream already holds and returns the number of bytes added, which
// is 0 for an unknown session or one whose image has not come yet.
int TDarbSource1BCard::WriteSessionData(std::uint32_t sessionID,
                                        std::vector<std::uint8_t>& stream) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    if (session == nullptr) {
        return 0;
    }
    stream.insert(stream.end(), session->FImage.begin(), session->FImage.end());
    return static_cast<int>(session->FImage.size());
}

void TDarbSource1BCard::GetSessionIdentifier(std::uint32_t sessionID, std::string& text) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    text = session != nullptr ? session->FCardNumber : std::string();
}

void TDarbSource1BCard::ReadSessionFiles(std::uint32_t sessionID, const std::string& fileList,
                                         double, double) {
    // The thread is called outside the lock, and this reference keeps it alive even if the session
    // ends in between.
    std::shared_ptr<TThreadLectureCarte> thread;
    {
        std::lock_guard lock(FSessionsLock);
        if (const TSessionLecture1BCard* session = FindSession(sessionID)) {
            thread = session->FThread;
        }
    }
    if (thread) {
        thread->SetFileList(fileList);
    }
}

void TDarbSource1BCard::GetSessionDeviceName(std::uint32_t sessionID, std::string& text) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    // Taken from the thread, which has the name from its creation, so it is there before the card
    // is identified.
    text = session != nullptr ? session->FThread->ReaderName() : std::string();
}

void TDarbSource1BCard::GetSessionKindText(std::uint32_t, std::string& text) {
    text.clear();
}

void TDarbSource1BCard::GetSessionHolderName(std::uint32_t sessionID, std::string& text) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    text = session != nullptr ? session->FHolderName : std::string();
}

std::int32_t TDarbSource1BCard::GetSessionProgress(std::uint32_t sessionID) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    return session != nullptr ? session->FProgress : 0;
}

std::string TDarbSource1BCard::GetSessionFailure(std::uint32_t sessionID) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    return session != nullptr ? session->FFailure : std::string();
}

std::string TDarbSource1BCard::GetSessionWarning(std::uint32_t sessionID) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    return session != nullptr ? session->FWarning : std::string();
}

// Returns false when the session is unknown or its thread declines. True means only that the
// update was asked for: its outcome comes with dsetCardUpdated and is then read through
// GetSessionCardUpdate.
bool TDarbSource1BCard::RecordCardDownload(std::uint32_t sessionID) {
    std::shared_ptr<TThreadLectureCarte> thread;
    {
        std::lock_guard lock(FSessionsLock);
        if (const TSessionLecture1BCard* session = FindSession(sessionID)) {
            thread = session->FThread;
        }
    }
    return thread && thread->AskCardDownloadUpdate();
}

TCardDownloadUpdate TDarbSource1BCard::GetSessionCardUpdate(std::uint32_t sessionID) {
    std::lock_guard lock(FSessionsLock);
    const TSessionLecture1BCard* session = FindSession(sessionID);
    // An unknown session gives a default result, the same as that of a session whose card has not
    // been updated yet.
    return session != nullptr ? session->FCardUpdate : TCardDownloadUpdate{};
}

} // namespace tal::download
