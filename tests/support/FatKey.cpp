/*
 * Builds FAT images with outside tools and mounts them, each tool started through Run, which waits
 * for it to end. A constructor makes the image and fills it unmounted; Mount then tries the
 * kernel's driver first and fusefat second. FMountPoint is non-empty only between a successful
 * Mount and the next Unmount, which makes Unmount harmless at other times. Available is meant to
 * be asked first, as the constructors do not report a tool that failed.
 */
#include "support/FatKey.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace tal::testing {

namespace fs = std::filesystem;

namespace {

// Runs a command without a shell; its output goes to /dev/null. True when it exits with 0.
bool Run(std::vector<std::string> arguments) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // The test of child comes first because waitpid with -1, the result of a failed fork, would
    // wait for any child of the process.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool KernelHasVfat() {
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    while (std::getline(filesystems, line)) {
        // The name follows a tab on its line, after "nodev" or nothing.
        if (line.find("\tvfat") != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool OnPath(const std::string& program) {
    // "command -v" is built into the shell, hence sh here. The name becomes part of the script, so
    // pass plain program names.
    return Run({"sh", "-c", "command -v " + program});
}

} // namespace

bool TFatKey::Available(std::string& why) {
    if (::geteuid() != 0) {
        why = "mounting needs root";
        return false;
    }
    for (const char* program : {"mkfs.fat", "mcopy", "mmd"}) {
        if (!OnPath(program)) {
            why = std::string(program) + " is missing (dosfstools, mtools)";
            return false;
        }
    }
    if (!KernelHasVfat() && (!OnPath("fusefat") || ::access("/dev/fuse", R_OK | W_OK) != 0)) {
        why = "neither the kernel's vfat nor fusefat with /dev/fuse";
        return false;
    }
    return true;
}

TFatKey::TFatKey(const fs::path& image, const std::map<std::string, std::string>& files)
    : FImage(image) {
    // mkfs.fat -C creates the image file itself and refuses one that exists; 8192 is its size in
    // KiB.
    fs::remove(FImage);
    Run({"mkfs.fat", "-C", FImage.string(), "8192"});
    const fs::path staging = FImage.string() + ".files";
    fs::remove_all(staging);
    std::set<std::string> folders;
    for (const auto& [name, content] : files) {
        // "Tachkey/vu/A.DDD" yields "Tachkey/vu", then "Tachkey", then the empty path that ends
        // the walk. Names must be relative, since the parent of "/" is "/" again.
        for (fs::path folder = fs::path(name).parent_path(); !folder.empty();
             folder = folder.parent_path()) {
            folders.insert(folder.generic_string());
        }
    }
    // Parents before children: the set sorts "Tachkey" before "Tachkey/vu".
    for (const std::string& folder : folders) {
        Run({"mmd", "-i", FImage.string(), "::/" + folder});
    }
    fs::create_directories(staging);
    int index = 0;
    for (const auto& [name, content] : files) {
        // Numbered local names keep files with the same name in different folders apart; mcopy
        // gives each its real name.
        const fs::path local = staging / std::to_string(index++);
        // The temporary stream closes at the end of this statement, so the content is written out
        // before mcopy reads it.
        std::ofstream(local, std::ios::binary) << content;
        Run({"mcopy", "-i", FImage.string(), local.string(), "::/" + name});
    }
    fs::remove_all(staging);
}

TFatKey::TFatKey(const fs::path& image, const fs::path& tree, int sizeKiB) : FImage(image) {
    fs::remove(FImage);
    Run({"mkfs.fat", "-C", FImage.string(), std::to_string(sizeKiB)});
    // One call for the whole tree: mtools copies folders with -s.
    std::vector<std::string> copy = {"mcopy", "-s", "-i", FImage.string()};
    // The entries are named one by one so that they land in the key's root, without the tree's own
    // folder around them.
    for (const auto& entry : fs::directory_iterator(tree)) {
        copy.push_back(entry.path().string());
    }
    copy.push_back("::/");
    Run(copy);
}

TFatKey::~TFatKey() {
    // The image is let go of before its file is deleted.
    Unmount();
    fs::remove(FImage);
}

bool TFatKey::Mount(const fs::path& mountPoint, std::string& failure) {
    fs::create_directories(mountPoint);
    // A kernel mount that fails, for instance for want of a loop device, still falls through to
    // fusefat.
    if (KernelHasVfat() &&
        Run({"mount", "-t", "vfat", "-o", "ro,loop", FImage.string(), mountPoint.string()})) {
        FMountedWith = "vfat";
    } else if (Run({"fusefat", "-o", "ro", FImage.string(), mountPoint.string()})) {
        FMountedWith = "fusefat";
    } else {
        failure = "cannot mount " + FImage.string() + " at " + mountPoint.string();
        return false;
    }
    FMountPoint = mountPoint;
    return true;
}

void TFatKey::Unmount() {
    if (!FMountPoint.empty()) {
        Run({"umount", FMountPoint.string()});
        FMountPoint.clear();
    }
}

} // namespace tal::testing
