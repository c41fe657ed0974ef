// The program's one start, run and quit sequence, for both platforms: the user store, the card
// service and its checks, the REST layer, the port (a second copy, or another program on the
// port, ends the start here), the hub with the desktop front or none, the warnings of the
// start, the run, then the ordered quit (the HTTP service first, the accounts written, the
// readings given a second). What differs between the platforms is the shell around it: its
// event loop, its desktop front, how a last alert is shown and how quitting is asked.
#pragma once

#include "core/EventLoop.h"
#include "host/Desktop.h"
#include "host/ProgramOptions.h"

#include <memory>
#include <ostream>
#include <string>
#include <system_error>

namespace tal::host {

class IProgramShell {
public:
    virtual ~IProgramShell() = default;
    // The loop of the thread that runs the program.
    virtual core::IEventLoop& Loop() = 0;
    // The desktop front over that loop, or null: headless.
    virtual std::unique_ptr<IDesktopFront> MakeFront() = 0;
    // An alert as the program ends without having served (the port taken): where the user sees
    // it (a desktop alert, a message box) as well as on standard error.
    virtual void FinalAlert(const std::string& message) = 0;
    // Runs the loop until the user or the system asks the program to quit.
    virtual void RunUntilQuit() = 0;
};

// Whether a failure to listen means that another program has the port: "address in use", or
// "access denied", which Windows answers when another socket holds the port for exclusive use
// (and Wine for any port taken).
bool PortTaken(const std::error_code& code);
std::string PortTakenAlert(int port);
// The alert of a program that ends on an error it could not go on from (an unreadable accounts
// store, most often): the error's own words after plain ones.
std::string StoppedOnErrorAlert(const std::string& error);

// Runs the program; answers its exit status. err: where the start and quit are told (standard
// error in the program). Throws what the start cannot get past (a store that cannot be read).
int RunProgram(const TProgramOptions& options, const std::string& version,
               const std::string& initialPassword, IProgramShell& shell, std::ostream& err);

} // namespace tal::host
