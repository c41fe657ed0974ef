#include "host/KeyImport.h"

#include "service/TalCardService.h"

#include "core/Text.h"

#include <array>
#include <dirent.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace tal::host {

namespace {

using download::dsetConnecting;
using download::dsetDataAvailable;
using download::dsetDisconnected;

struct TDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

// The folder's child directory whose name matches without regard to case (the keys' own file
// systems ignore case; a key formatted elsewhere may show TACHKEY); empty when there is none.
std::string ChildFolder(const std::string& folder, const std::string& wanted) {
    const TDirHandle dir(::opendir(folder.c_str()));
    if (!dir) {
        return {};
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!core::SameTextNoCase(name, wanted)) {
            continue;
        }
        struct stat info {};
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return path;
        }
    }
    return {};
}

// The size the listing gives a plain file; 0 for anything else, which is then never opened;
// nothing for a file over the cap, which is not offered.
std::optional<std::int32_t> ListedSize(const std::string& path, std::int64_t& size,
                                       core::TFileIdentity& identity) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    size = info.st_size;
    if (info.st_size > service::TTalCard::MaxKeyFileBytes) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(info.st_size);
}

constexpr std::array DownloadExtensions = {".C1B", ".V1B", ".DDD", ".TGD", ".ESM"};

} // namespace

std::string ExtensionOf(const std::string& name) {
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

void TDownloadKeyImport::ScanVolume(const std::string& mountPoint, const TCancelled& cancelled) {
    if (const std::string tachkey = ChildFolder(mountPoint, "Tachkey"); !tachkey.empty()) {
        FAnnounce(dsetConnecting, mountPoint, "", 0, {});
        const auto notOk = [](const std::string& name) {
            return !core::SameTextNoCase(ExtensionOf(name), ".ok");
        };
        for (const char* folder : {"vu", "card"}) {
            if (const std::string path = ChildFolder(tachkey, folder); !path.empty()) {
                ScanFolder(mountPoint, path, notOk, cancelled);
            }
        }
    } else if (const std::string download = ChildFolder(mountPoint, "Download");
               !download.empty()) {
        FAnnounce(dsetConnecting, mountPoint, "", 0, {});
        ScanFolder(
            mountPoint, download,
            [](const std::string& name) {
                const std::string extension = ExtensionOf(name);
                for (const char* wanted : DownloadExtensions) {
                    if (core::SameTextNoCase(extension, wanted)) {
                        return true;
                    }
                }
                return false;
            },
            cancelled);
    }
}

void TDownloadKeyImport::ScanFolder(const std::string& mountPoint, const std::string& folder,
                                    const std::function<bool(const std::string&)>& accept,
                                    const TCancelled& cancelled) {
    const TDirHandle dir(::opendir(folder.c_str()));
    if (!dir) {
        return; // a folder that cannot be listed gives no entries
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (cancelled && cancelled()) {
            return;
        }
        const std::string name = entry->d_name;
        FLog("Fichier : " + name);
        if (name == "." || name == ".." || !accept(name)) {
            continue;
        }
        const std::string path = folder + "/" + name;
        std::int64_t size = 0;
        core::TFileIdentity identity;
        const std::optional<std::int32_t> listed = ListedSize(path, size, identity);
        if (!listed) {
            FLog("Fichier ignoré, trop grand : " + path + " (" + std::to_string(size) + " octets)");
            continue;
        }
        FAnnounce(dsetDataAvailable, mountPoint, path, *listed, identity);
        FLog("Ajout : " + path);
    }
}

void TDownloadKeyImport::AnnounceRemoval(const std::string& mountPoint) {
    FAnnounce(dsetDisconnected, mountPoint, "", 0, {});
}

} // namespace tal::host
