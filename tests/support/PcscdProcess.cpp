/*
 * Runs the smart-card daemon as a child process and judges whether it is up by asking it for a
 * context through the PC/SC library. Start forks the child, waits until the service answers and
 * then gives its drivers time to list a reader; Stop ends the child and waits until nothing
 * answers. FPid ties the two together: it is positive only from a successful fork here until Stop
 * has reaped that child, so a service found already running is used but left alone.
 */
#include "support/PcscdProcess.h"

#include "pcsc/scardman.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tal::testing {

namespace {

bool WaitFor(bool wanted, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (TPcscdProcess::ServiceAnswers() == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a change during the final 20 ms sleep still counts and
    // a zero timeout still asks once.
    return TPcscdProcess::ServiceAnswers() == wanted;
}

// The service answers before its drivers have announced their readers: tests that list them at
// once would race the virtual reader driver.
void WaitForReaders(std::chrono::milliseconds timeout) {
    // Running out of time is no error here: Start then succeeds with no reader listed.
    const pcsc::TSCardLibrary& library = pcsc::SCardLib();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        SCARDCONTEXT context = 0;
        if (library.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) ==
            SCARD_S_SUCCESS) {
            DWORD length = 0;
            const LONG listed = library.SCardListReaders(context, nullptr, nullptr, &length);
            library.SCardReleaseContext(context);
            // The names come as one block closed by an extra null, so an empty list has a length
            // of 1 at most and anything longer holds a reader name.
            if (listed == SCARD_S_SUCCESS && length > 1) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

TPcscdProcess::TPcscdProcess() {
    Start();
}

TPcscdProcess::~TPcscdProcess() {
    try {
        Stop();
    } catch (...) {
        // a destructor must not throw; the next Start reports a service that will not stop
    }
}

const std::string& TPcscdProcess::LogPath() {
    static const std::string path = "/tmp/taljscard-test-pcscd.log";
    return path;
}

bool TPcscdProcess::ServiceAnswers() {
    const pcsc::TSCardLibrary& library = pcsc::SCardLib();
    SCARDCONTEXT context = 0;
    if (library.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
        SCARD_S_SUCCESS) {
        return false;
    }
    library.SCardReleaseContext(context);
    return true;
}

void TPcscdProcess::Start() {
    if (Owned() || ServiceAnswers()) {
        return;
    }
    ::mkdir("/run/pcscd", 0755);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // A test that crashes must not leave its service behind for the next one.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Appending keeps the output of several starts in one file; if it cannot be opened, the
        // daemon writes to the inherited output.
        const int log = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::execl("/usr/sbin/pcscd", "pcscd", "-f", static_cast<char*>(nullptr));
        ::execlp("pcscd", "pcscd", "-f", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Set before the wait, because the Stop on the failure path acts only on an owned child.
    FPid = pid;
    if (!WaitFor(true, std::chrono::seconds(15))) {
        Stop();
        throw std::runtime_error("pcscd did not come up; see " + LogPath());
    }
    WaitForReaders(std::chrono::seconds(5));
}

void TPcscdProcess::Stop() {
    if (!Owned()) {
        return;
    }
    ::kill(FPid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Zero means the child still runs. After 10 seconds it is killed and waited for without a
    // limit, so it is reaped either way.
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleared before the wait below can throw: the reaped pid may be given to another process and
    // must not be signalled again.
    FPid = -1;
    if (!WaitFor(false, std::chrono::seconds(10))) {
        throw std::runtime_error("pcscd still answers after it was stopped");
    }
}

} // namespace tal::testing
