/*
 * Lists a folder through the Win32 find calls, sorting entries by their attributes and opening
 * each ordinary file for its size and identity. JoinedPath builds both the search pattern and the
 * path of each file opened.
 */
#include "host/FolderListing.h"

#include "core/KeyFile.h"
#include "core/WideText.h"

#include <windows.h>

namespace tal::host {

std::optional<std::vector<TListedEntry>> ListFolder(const std::string& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileExW(core::WideOf(JoinedPath(folder, "*")).c_str(), FindExInfoBasic, &found,
                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<TListedEntry> entries;
    // The opening call has already filled found with the first entry, so the body runs before
    // FindNextFileW is asked for another.
    do {
        TListedEntry entry;
        entry.Name = core::Utf8Of(found.cFileName);
        // Tested before the directory attribute: a junction carries both, and would otherwise be
        // listed as a Folder.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entry.Kind = TListedEntry::TKind::Other; // a link or junction is never followed
        } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            entry.Kind = TListedEntry::TKind::Folder;
        } else {
            // Its size and identity from the file itself, opened as it is.
            const core::TKeyFile file = core::TKeyFile::Open({}, JoinedPath(folder, entry.Name));
            // A file that could not be opened keeps the defaults: it is listed as Other, with size
            // 0.
            if (file.State() == core::TKeyFile::TState::Opened) {
                entry.Kind = TListedEntry::TKind::PlainFile;
                entry.Size = static_cast<std::int64_t>(file.Size());
                entry.Identity = file.Identity();
            }
        }
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &found) != 0);
    ::FindClose(search);
    return entries;
}

std::string JoinedPath(const std::string& folder, const std::string& name) {
    // Either slash counts as a separator already there: "E:\" and "a" give "E:\a", "E:\key" and
    // "a" give "E:\key\a".
    return !folder.empty() && (folder.back() == '\\' || folder.back() == '/')
               ? folder + name
               : folder + "\\" + name;
}

} // namespace tal::host
