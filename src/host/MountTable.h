// The kernel's mount table (/proc/self/mountinfo) as entries, the difference between two reads of
// it, and the test that decides whether a mounted filesystem is a removable volume (a USB key, a
// memory card) rather than a fixed disk, a network share or a pseudo filesystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tal::host {

struct TMountEntry {
    int MountId = 0;
    unsigned Major = 0;
    unsigned Minor = 0;
    std::string MountPoint;
    std::string FileSystemType;
    std::string Source;
};

// The entries of a mountinfo text, in its order; malformed lines are passed over. Mount points
// have their octal escapes (\040 for a blank) undone.
std::vector<TMountEntry> ParseMountInfo(std::string_view text);
// The current table of this process; empty when it cannot be read.
std::vector<TMountEntry> ReadMountTable();

struct TMountChanges {
    std::vector<TMountEntry> Appeared;
    std::vector<TMountEntry> Gone;
};
// What appeared and what went between two reads, each in the order of its own read.
TMountChanges DiffMountTables(const std::vector<TMountEntry>& before,
                              const std::vector<TMountEntry>& after);

struct TRemovableRules {
    // Mount points under these folders count as removable media whatever their filesystem
    // (desktops mount keys there; FUSE mounts of FAT and exFAT keys included).
    std::vector<std::string> MediaRoots = {"/media", "/run/media"};
    // Where the kernel's device tree is; tests give a folder of their own.
    std::string SysfsRoot = "/sys";
};

// Whether the filesystem is a removable volume: never a network or pseudo filesystem (tmpfs and
// ramfs only inside a media root); otherwise one whose block device's disk is removable or sits
// on the USB bus, or one mounted inside a media root.
bool IsRemovableVolume(const TMountEntry& entry, const TRemovableRules& rules);

// Whether path is root itself or lies inside it.
bool PathIsInside(const std::string& path, const std::string& root);

} // namespace tal::host
