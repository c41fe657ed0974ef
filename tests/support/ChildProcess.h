// A program run as a child process in a folder of its own; it gets SIGTERM when the object goes,
// or when the test process dies first.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tal::testing {

class TChildProcess {
public:
    // arguments[0] is the program's path. Standard error goes to errorFile when one is named.
    TChildProcess(const std::filesystem::path& folder, std::vector<std::string> arguments,
                  const std::filesystem::path& errorFile = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // SIGTERM, then Wait.
    int Stop();
    // The exit status once it has ended (-1 when killed by a signal).
    int Wait();
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    int FExit = -1;
};

} // namespace tal::testing
