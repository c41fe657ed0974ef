// The program's log: any thread hands a line over with Log, stamped with the time of the call;
// the loop thread keeps the lines and appends them to the file every three seconds, in one
// open-append-close, and once more when the log is destroyed. A line that cannot be written stays
// pending for the next try, up to a bound past which lines are dropped and counted. The file is
// kept under a size: past it, it becomes "<name>.1" and a new one is begun.
#pragma once

#include "core/EventLoop.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tal::host {

// One line in flight from a caller's thread to the loop thread.
struct TLogMessage {
    explicit TLogMessage(std::string text)
        : FTime(std::chrono::system_clock::now()), FText(std::move(text)) {}
    std::chrono::system_clock::time_point FTime;
    std::string FText;
};

// "Korvane/CardService/Logfile.log" under the XDG state folder ($XDG_STATE_HOME, else
// ~/.local/state).
std::string DefaultLogFileName();
// The line's time stamp in local time: "dd/mm/yyyy hh:mm:ss", the date alone at midnight exactly.
std::string FormatLogTime(std::chrono::system_clock::time_point time);

// One line appended at once, for a program that ends before its log is set up (a second copy, a
// port taken); failures are ignored.
void AppendLogLine(const std::string& fileName, const std::string& text);

class TLogFile {
public:
    static constexpr int FlushPeriodMs = 3000;
    static constexpr std::uintmax_t DefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr std::size_t DefaultMaxPending = 20000;

    // Creates the file (and its folders) when it does not exist; failures are ignored.
    TLogFile(core::IEventLoop& loop, std::string fileName);
    // Writes what is still pending.
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Any thread; never waits for the file.
    void Log(const std::string& text);
    // Loop thread: appends the pending lines; on failure they stay for the next try.
    void FlushLog();
    // Writes the line at once, with what is pending; loop thread only. For the last words of a
    // program that ends without its usual teardown.
    void WriteNow(const std::string& text);

    // The file's size cap and the most lines kept while the file cannot be written.
    void SetLimits(std::uintmax_t maxBytes, std::size_t maxPending) {
        FMaxBytes = maxBytes;
        FMaxPending = maxPending;
    }

    const std::string& FileName() const { return FLogFileName; }
    std::size_t PendingCount() const { return FPendingLog.size(); }

private:
    void WMLogLine(const TLogMessage& message);
    // Moves a file that the batch would take past the cap to "<name>.1" and begins a new one.
    void RotateIfFull(std::size_t batchBytes);

    core::IEventLoop& FLoop;
    std::string FLogFileName;
    std::vector<std::string> FPendingLog;
    std::size_t FDroppedLines = 0;
    std::uintmax_t FMaxBytes = DefaultMaxBytes;
    std::size_t FMaxPending = DefaultMaxPending;
    std::unique_ptr<core::TTimer> FTimer;
    // Posted lines reach the log only while it exists.
    std::shared_ptr<TLogFile*> FSelf;
};

} // namespace tal::host
