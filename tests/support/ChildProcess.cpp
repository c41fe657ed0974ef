/*
 * Forks and starts a program, then signals and reaps it; a positive FPid marks a child not yet
 * waited for, so Stop and Wait can be repeated before the destructor.
 */
#include "support/ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tal::testing {

TChildProcess::TChildProcess(const std::filesystem::path& folder,
                             std::vector<std::string> arguments,
                             const std::filesystem::path& errorFile) {
    FPid = ::fork();
    if (FPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Exit code 126 means the folder could not be entered, 127 that execv failed.
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        if (!errorFile.empty()) {
            const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (error >= 0) {
                ::dup2(error, STDERR_FILENO);
            }
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

TChildProcess::~TChildProcess() {
    Stop();
}

int TChildProcess::Stop() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
    }
    return Wait();
}

int TChildProcess::Wait() {
    if (FPid <= 0) {
        return FExit;
    }
    int status = 0;
    ::waitpid(FPid, &status, 0);
    // Forgetting the pid keeps a later Stop from signalling a number the system may have reused;
    // FExit still answers repeated calls.
    FPid = -1;
    FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return FExit;
}

} // namespace tal::testing
