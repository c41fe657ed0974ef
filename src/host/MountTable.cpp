/*
 * Parses the text of the kernel's mount table into entries, compares two such tables, and decides
 * whether an entry's filesystem counts as removable media. A live read only fetches the text and
 * hands it to the same parser that accepts any text. The removable test works on one entry, first
 * by filesystem type, then by mount folder, and last by looking the device number up in sysfs.
 * Nothing is kept between calls, so a caller that wants changes must hold on to its earlier table.
 */
#include "host/MountTable.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tal::host {

namespace {

namespace fs = std::filesystem;

// The kernel writes blanks, tabs, newlines and backslashes of a path as \ooo.
std::string Unescaped(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // All three octal digits must be present; a backslash without them is copied as it stands,
        // so a cut-off escape at the end of the text is never read past.
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
            const int value =
                (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
            result += static_cast<char>(value);
            // Passes the three digits; the loop's own increment passes the backslash.
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

constexpr std::array NetworkTypes = {"nfs",   "nfs4",       "cifs",        "smb3",      "smbfs",
                                     "9p",    "afs",        "ceph",        "glusterfs", "davfs",
                                     "ncpfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs"};
constexpr std::array PseudoTypes = {
    "proc",       "sysfs",       "devtmpfs",  "devpts",      "cgroup",
    "cgroup2",    "securityfs",  "debugfs",   "tracefs",     "pstore",
    "bpf",        "mqueue",      "hugetlbfs", "configfs",    "fusectl",
    "autofs",     "binfmt_misc", "efivarfs",  "overlay",     "nsfs",
    "rpc_pipefs", "selinuxfs",   "squashfs",  "fuse.portal", "fuse.gvfsd-fuse"};
constexpr std::array MemoryTypes = {"tmpfs", "ramfs"};

template <std::size_t N>
bool IsOneOf(const std::string& type, const std::array<const char*, N>& types) {
    // The match is on the whole type name: fuse.sshfs is in the network list, while a plain fuse
    // is in none of them. Comparing with a std::string compares the characters, not the pointers.
    return std::find(types.begin(), types.end(), type) != types.end();
}

// A file that is missing or cannot be read gives an empty string, which the caller treats like any
// answer other than 1.
std::string FirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A block device's disk (the partition's parent) is removable, or the device hangs off a USB
// controller in the kernel's device tree.
bool BlockDeviceIsRemovable(unsigned major, unsigned minor, const std::string& sysfsRoot) {
    std::error_code error;
    const fs::path link = fs::path(sysfsRoot) / "dev" / "block" /
                          (std::to_string(major) + ":" + std::to_string(minor));
    // The entry under dev/block is a symbolic link, and only its resolved target shows the
    // controllers the device hangs off. With the error code, an unknown device number gives false
    // instead of an exception.
    const fs::path device = fs::canonical(link, error);
    if (error) {
        return false;
    }
    if (device.string().find("/usb") != std::string::npos) {
        return true;
    }
    // A whole disk has the removable file in its own folder, a partition only in its parent's: for
    // sda1 the first try finds nothing and the second reads the one of sda.
    for (const fs::path& folder : {device, device.parent_path()}) {
        if (FirstLine(folder / "removable") == "1") {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<TMountEntry> ParseMountInfo(std::string_view text) {
    std::vector<TMountEntry> entries;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        TMountEntry entry;
        std::string parent;
        std::string device;
        std::string root;
        std::string mountPoint;
        // The fields are taken in the kernel's order; parent and root are read only to reach what
        // follows them. A mount number that is not a number fails the stream, and the line is
        // skipped.
        if (!(fields >> entry.MountId >> parent >> device >> root >> mountPoint)) {
            continue;
        }
        const auto colon = device.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // std::stoul throws when there are no digits or the number is too large; catching inside
        // the loop loses this line only, not the rest of the table.
        try {
            entry.Major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
            entry.Minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
        } catch (const std::exception&) {
            continue;
        }
        // Mount options, optional fields, then "-", the type and the source.
        std::string field;
        bool separator = false;
        // The number of optional fields varies from line to line, so the type cannot be found by
        // position, only after the lone dash.
        while (fields >> field) {
            if (field == "-") {
                separator = true;
                break;
            }
        }
        std::string type;
        std::string source;
        if (!separator || !(fields >> type >> source)) {
            continue;
        }
        // Escapes are undone only after the line has been split: a blank restored earlier would
        // cut /media/My\040Key into two fields.
        entry.MountPoint = Unescaped(mountPoint);
        entry.FileSystemType = type;
        entry.Source = Unescaped(source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// When the file cannot be opened nothing is copied, and the parser answers an empty text with no
// entries.
std::vector<TMountEntry> ReadMountTable() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return ParseMountInfo(text.str());
}

TMountChanges DiffMountTables(const std::vector<TMountEntry>& before,
                              const std::vector<TMountEntry>& after) {
    // The kernel may give a freed mount number to a later mount, so the mount point must match
    // too. An entry with the same number at another mount point is therefore listed both as gone
    // and as appeared; a change of source or type alone is not reported.
    auto contains = [](const std::vector<TMountEntry>& table, const TMountEntry& entry) {
        return std::any_of(table.begin(), table.end(), [&](const TMountEntry& other) {
            return other.MountId == entry.MountId && other.MountPoint == entry.MountPoint;
        });
    };
    TMountChanges changes;
    for (const TMountEntry& entry : after) {
        if (!contains(before, entry)) {
            changes.Appeared.push_back(entry);
        }
    }
    for (const TMountEntry& entry : before) {
        if (!contains(after, entry)) {
            changes.Gone.push_back(entry);
        }
    }
    return changes;
}

// Compares text only: links and dot-dot parts are not resolved.
bool PathIsInside(const std::string& path, const std::string& root) {
    // Without this an empty root would contain each path that starts with a slash.
    if (root.empty()) {
        return false;
    }
    std::string base = root;
    // Drops trailing slashes so that /media/ and /media mean the same, but keeps the single slash
    // of the root folder.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    if (path == base) {
        return true;
    }
    // The character after the prefix must be a slash: with base /media, /media/key passes, while
    // /mediaold has an o at index 6 and fails. The base / already ends in its slash, so no further
    // one is asked for.
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
           (base == "/" || path[base.size()] == '/');
}

bool IsRemovableVolume(const TMountEntry& entry, const TRemovableRules& rules) {
    const std::string& type = entry.FileSystemType;
    // Tested before the media roots, so a network share mounted under /media is still not
    // removable.
    if (IsOneOf(type, NetworkTypes) || IsOneOf(type, PseudoTypes)) {
        return false;
    }
    const bool inMediaRoot =
        std::any_of(rules.MediaRoots.begin(), rules.MediaRoots.end(),
                    [&](const std::string& root) { return PathIsInside(entry.MountPoint, root); });
    if (IsOneOf(type, MemoryTypes)) {
        return inMediaRoot;
    }
    // Decided before the device is looked at, because a FUSE mount of a key has no block device
    // number to look up.
    if (inMediaRoot) {
        return true;
    }
    // Device numbers of major 0 are the kernel's anonymous ones (FUSE, pseudo filesystems).
    return entry.Major != 0 && entry.Source.rfind("/dev/", 0) == 0 &&
           BlockDeviceIsRemovable(entry.Major, entry.Minor, rules.SysfsRoot);
}

} // namespace tal::host
