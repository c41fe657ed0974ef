/*
 * Lists a folder with readdir and classifies each entry with lstat, joining folder and name
 * through JoinedPath for each call.
 */
#include "host/FolderListing.h"

#include <dirent.h>
#include <memory>
#include <sys/stat.h>

namespace tal::host {

namespace {

struct TDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

std::optional<std::vector<TListedEntry>> ListFolder(const std::string& folder) {
    const std::unique_ptr<DIR, TDirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        return std::nullopt;
    }
    std::vector<TListedEntry> entries;
    while (const dirent* found = ::readdir(dir.get())) {
        TListedEntry entry;
        entry.Name = found->d_name;
        struct stat info {};
        // lstat describes a link itself, not its target, so a link stays Other. An entry whose
        // lstat fails is still listed, as Other with size 0.
        if (::lstat(JoinedPath(folder, entry.Name).c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) {
                entry.Kind = TListedEntry::TKind::PlainFile;
                entry.Size = info.st_size;
                // An inode number is unique only within its device, so the identity needs both.
                entry.Identity = {static_cast<std::uint64_t>(info.st_dev),
                                  static_cast<std::uint64_t>(info.st_ino)};
            } else if (S_ISDIR(info.st_mode)) {
                entry.Kind = TListedEntry::TKind::Folder;
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string JoinedPath(const std::string& folder, const std::string& name) {
    // "/" and "a" give "/a"; "/media/key" and "a" give "/media/key/a".
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

} // namespace tal::host
