/*
 * Carries log lines from the calling threads to a file through the event loop. Log posts a stamped
 * message, WMLogLine formats it into FPendingLog on the loop thread, and the timer's FlushLog
 * joins the pending lines into one batch, rotates the file if needed and appends. The pending list
 * and the dropped count have no lock, so everything but Log must stay on the loop thread.
 * AppendLogLine stands apart and writes directly, without a loop.
 */
#include "host/LogFile.h"

#include "core/LocalTime.h"
#include "core/Text.h"
#include "host/LogFileSystem.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace tal::host {

namespace {

// Control characters as \xHH: a text from outside (a file name on a download key) cannot end
// its line and forge the next one.
std::string EscapedLogText(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, the bytes of accented UTF-8 letters are negative and would pass
        // for control characters; unsigned, they are kept as they are. A tab becomes \x09.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            escaped += "\\x" + core::HexOfBytes(&byte, 1);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Appends the lines in one open-append-close; false when they could not be written.
bool AppendToLogFile(const std::string& fileName, const std::string& batch) {
    std::FILE* file = std::fopen(fileName.c_str(), "ab");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(batch.data(), 1, batch.size(), file) == batch.size();
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here; the
    // file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

std::string LogLine(std::chrono::system_clock::time_point time, const std::string& text) {
    return FormatLogTime(time) + " - " + EscapedLogText(text);
}

} // namespace

void AppendLogLine(const std::string& fileName, const std::string& text) {
    // Comes before the append, since fopen would create a missing file with default permissions.
    CreateOwnerOnly(fileName);
    AppendToLogFile(fileName, LogLine(std::chrono::system_clock::now(), text) + "\r\n");
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
    const std::tm local = core::LocalTimeOf(time);
    // The broken-down time has no fractions, so the whole-second comparison is what makes
    // 00:00:00.250 print with its hours.
    const bool midnight =
        local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 &&
        time == std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(time));
    return core::FormatLocalTime(time, midnight ? "%d/%m/%Y" : "%d/%m/%Y %H:%M:%S");
}

TLogFile::TLogFile(core::IEventLoop& loop, std::string fileName)
    : FLoop(loop), FLogFileName(std::move(fileName)), FSelf(std::make_shared<TLogFile*>(this)) {
    CreateOwnerOnly(FLogFileName);
    FTimer = FLoop.CreateTimer();
    FTimer->SetInterval(FlushPeriodMs);
    FTimer->OnTimer = [this] { FlushLog(); };
    FTimer->SetEnabled(true);
}

TLogFile::~TLogFile() {
    // The timer's callback holds a plain pointer to this object, so it goes first.
    FTimer.reset();
    *FSelf = nullptr; // lines still in the loop's queue are dropped, as after the last flush
    FlushLog();
}

void TLogFile::Log(const std::string& text) {
    auto message = std::make_shared<TLogMessage>(text);
    // The posted call may run after the log is gone, so it holds a weak pointer rather than this.
    std::weak_ptr<TLogFile*> self = FSelf;
    FLoop.Post([self, message] {
        if (const auto alive = self.lock(); alive && *alive != nullptr) {
            (*alive)->WMLogLine(*message);
        }
    });
}

void TLogFile::WMLogLine(const TLogMessage& message) {
    // The newest lines are the ones refused: with 20000 pending, the next is only counted.
    if (FPendingLog.size() >= FMaxPending) {
        ++FDroppedLines;
        return;
    }
    FPendingLog.push_back(LogLine(message.FTime, message.FText));
}

void TLogFile::RotateIfFull(std::size_t batchBytes) {
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(FLogFileName, failed);
    // With a cap of 1000 bytes, a file of 900 takes a batch of 100 but is rotated for 101. An
    // empty file is never rotated, so a batch larger than the cap still gets written.
    if (failed || size == 0 || size + batchBytes <= FMaxBytes) {
        return;
    }
    // An earlier ".1" is replaced, so one old file is kept at most. If the rename fails, the
    // current file grows past the cap.
    std::filesystem::rename(FLogFileName, FLogFileName + ".1", failed);
    if (failed) {
        return;
    }
    CreateNewOwnerOnly(FLogFileName);
}

void TLogFile::WriteNow(const std::string& text) {
    // Bypasses the loop's queue: lines handed to Log but not yet delivered are not part of this
    // write.
    WMLogLine(TLogMessage(text));
    FlushLog();
}

void TLogFile::FlushLog() {
    if (FPendingLog.empty()) {
        return;
    }
    // The file must exist: one that was deleted is not created again.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(FLogFileName, missing)) {
        return;
    }
    std::string batch;
    for (const std::string& line : FPendingLog) {
        batch += line;
        batch += "\r\n";
    }
    // Follows the kept lines because the dropped ones came after them, and is added before the
    // rotation so that its size counts.
    if (FDroppedLines > 0) {
        batch += FormatLogTime(std::chrono::system_clock::now()) + " - " +
                 std::to_string(FDroppedLines) + " lignes du journal perdues\r\n";
    }
    RotateIfFull(batch.size());
    if (AppendToLogFile(FLogFileName, batch)) {
        FPendingLog.clear();
        FDroppedLines = 0;
    }
}

} // namespace tal::host
