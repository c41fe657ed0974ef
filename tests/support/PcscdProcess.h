// The smart-card service for integration tests: starts `pcscd -f` when none answers and stops
// only the one it started, waiting for the service to come up or go away instead of sleeping.
#pragma once

#include <string>
#include <sys/types.h>

namespace tal::testing {

class TPcscdProcess {
public:
    TPcscdProcess();
    ~TPcscdProcess();
    TPcscdProcess(const TPcscdProcess&) = delete;
    TPcscdProcess& operator=(const TPcscdProcess&) = delete;

    // True when this object started the running service (and may therefore stop it).
    bool Owned() const { return FPid > 0; }
    // Starts the service unless it answers already; throws std::runtime_error on failure.
    void Start();
    // Stops the service this object started and waits until it no longer answers.
    void Stop();

    static bool ServiceAnswers();
    static const std::string& LogPath();

private:
    pid_t FPid = -1;
};

} // namespace tal::testing
