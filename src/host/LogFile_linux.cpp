#include "host/LogFileSystem.h"

#include "host/LogFile.h"
#include "host/XdgFolders.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::host {

// The log holds drivers' names and card numbers: the folders made for it and the file itself are
// for their owner only, and a file left open to others by an earlier version is closed to them.
// Failures are ignored: the log must never stop the program.
void CreateOwnerOnly(const std::string& fileName) {
    const std::filesystem::path path(fileName);
    std::filesystem::path folder;
    for (const auto& part : path.parent_path()) {
        folder /= part;
        ::mkdir(folder.c_str(), 0700); // an existing folder stays as its owner set it
    }
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) != 0) {
        ::fchmod(fd, info.st_mode & 0700);
    }
    ::close(fd);
}

void CreateNewOwnerOnly(const std::string& fileName) {
    const int created =
        ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created >= 0) {
        ::close(created);
    }
}

std::string DefaultLogFileName() {
    return (XdgBaseFolder("XDG_STATE_HOME", ".local/state") / "Korvane" / "CardService" /
            "Logfile.log")
        .string();
}

} // namespace tal::host
