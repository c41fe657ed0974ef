/*
 * Walks from the store's folder up to the first base folder, passing each one to UnsafeFolder,
 * then checks the store file itself; the first objection found is the answer. The bases are the
 * home folder, its parent, the configuration folder and the root. The base that ends the walk is
 * checked too, but it may be a link.
 */
#include "host/StoreLocation.h"

#include "host/PasswordCommand.h"
#include "host/XdgFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tal::host {

namespace {

namespace fs = std::filesystem;

bool OwnedByUserOrSystem(const struct stat& status) {
    return status.st_uid == ::getuid() || status.st_uid == 0;
}

bool WritableByOthers(const struct stat& status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// With mayBeALink, stat judges the link's target; otherwise lstat sees the link itself, and
// S_ISLNK below refuses it.
std::optional<std::string> UnsafeFolder(const fs::path& folder, bool mayBeALink) {
    struct stat status {};
    const int result =
        mayBeALink ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status);
    if (result != 0) {
        // A folder that does not exist yet is no objection, since it may be made later.
        return errno == ENOENT ? std::nullopt
                               : std::optional<std::string>(folder.string() + " : " +
                                                            std::strerror(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        return "le dossier " + folder.string() + " est un lien symbolique";
    }
    if (!S_ISDIR(status.st_mode)) {
        return folder.string() + " n'est pas un dossier";
    }
    if (!OwnedByUserOrSystem(status)) {
        return "le dossier " + folder.string() + " appartient à un autre utilisateur";
    }
    // /tmp with mode 1777 passes by its sticky bit; 0775 without it is refused.
    if (WritableByOthers(status) && (status.st_mode & S_ISVTX) == 0) {
        return "le dossier " + folder.string() + " est modifiable par d'autres utilisateurs";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> UnsafeStoreLocation(const std::string& storePath) {
    std::error_code error;
    // Made absolute so that the walk has parents to climb: a bare "test.json" has an empty parent
    // path.
    const fs::path store = fs::absolute(storePath, error).lexically_normal();
    if (error) {
        return storePath + " : " + error.message();
    }
    const char* homeVariable = std::getenv("HOME");
    const fs::path home =
        fs::path(homeVariable != nullptr ? homeVariable : "").lexically_normal();
    const fs::path config = XdgBaseFolder("XDG_CONFIG_HOME", ".config").lexically_normal();
    const auto isBase = [&](const fs::path& folder) {
        // The root is its own parent, which makes the walk end even outside the home folder. For
        // HOME=/home/a/ the normal form keeps its last slash, and it is parent_path(), /home/a,
        // that matches.
        return (!home.empty() && (folder == home || folder == home.parent_path())) ||
               folder == config || folder == folder.parent_path();
    };
    // The folders the program makes or the user chose, then the base they sit in, which may be
    // a link (a configuration folder kept elsewhere) but must be the user's.
    for (fs::path folder = store.parent_path();; folder = folder.parent_path()) {
        const bool base = isBase(folder);
        if (std::optional<std::string> unsafe = UnsafeFolder(folder, base)) {
            return unsafe;
        }
        if (base) {
            break;
        }
    }
    struct stat status {};
    // stat follows a link, so owner and mode are those of the real file; a store not yet written
    // fails stat and passes.
    if (::stat(store.c_str(), &status) == 0 &&
        (status.st_uid != ::getuid() || WritableByOthers(status))) {
        return "le fichier des comptes " + store.string() +
               (status.st_uid != ::getuid() ? " appartient à un autre utilisateur"
                                            : " est modifiable par d'autres utilisateurs");
    }
    return std::nullopt;
}

void PrepareStoreFolder(const std::string& storePath) {
    EnsureStoreFolder(storePath);
}

} // namespace tal::host
