/*
 * Looks on a volume for one of two folder layouts and turns what it finds into calls of FAnnounce,
 * made on the thread that runs the scan. ScanVolume picks the layout and a name filter, then
 * ScanFolder applies that filter to one folder's entries. A volume with neither layout gives no
 * event there, whereas AnnounceRemoval announces whatever mount point it is handed. Nothing is
 * remembered between calls, so a removal can be matched to its files only by the mount point that
 * each event carries.
 */
#include "host/KeyImport.h"

#include "service/TalCardService.h"

#include "core/Text.h"
#include "host/FolderListing.h"

#include <array>
#include <optional>

namespace tal::host {

namespace {

using download::dsetConnecting;
using download::dsetDataAvailable;
using download::dsetDisconnected;

// The folder's child directory whose name matches without regard to case (the keys' own file
// systems ignore case; a key formatted elsewhere may show TACHKEY); empty when there is none.
std::string ChildFolder(const std::string& folder, const std::string& wanted) {
    const std::optional<std::vector<TListedEntry>> entries = ListFolder(folder);
    if (!entries) {
        return {};
    }
    // The first match in listing order wins: where the file system tells case apart, Tachkey and
    // TACHKEY can both exist and one of them is passed over.
    for (const TListedEntry& entry : *entries) {
        if (entry.Kind == TListedEntry::TKind::Folder && entry.Name != "." && entry.Name != ".." &&
            core::SameTextNoCase(entry.Name, wanted)) {
            return JoinedPath(folder, entry.Name);
        }
    }
    return {};
}

constexpr std::array DownloadExtensions = {".C1B", ".V1B", ".DDD", ".TGD", ".ESM"};

} // namespace

std::string ExtensionOf(const std::string& name) {
    const auto dot = name.find_last_of('.');
    // The dot stays in the result: "a.b.DDD" gives ".DDD", and a name that is just ".ok" gives
    // ".ok", so the key layout refuses it too.
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

void TDownloadKeyImport::ScanVolume(const std::string& mountPoint, const TCancelled& cancelled) {
    // Finding Tachkey settles the layout even when it holds neither vu nor card; Download is then
    // not looked for.
    if (const std::string tachkey = ChildFolder(mountPoint, "Tachkey"); !tachkey.empty()) {
        FAnnounce(dsetConnecting, mountPoint, "", 0, {});
        const auto notOk = [](const std::string& name) {
            return !core::SameTextNoCase(ExtensionOf(name), ".ok");
        };
        for (const char* folder : {"vu", "card"}) {
            if (const std::string path = ChildFolder(tachkey, folder); !path.empty()) {
                // A cancellation during vu does not end this loop: card is still listed, but
                // ScanFolder returns before announcing its first entry.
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
    const std::optional<std::vector<TListedEntry>> entries = ListFolder(folder);
    if (!entries) {
        return; // a folder that cannot be listed gives no entries
    }
    for (const TListedEntry& entry : *entries) {
        // The default argument is an empty function, which would throw if called, hence the test
        // first.
        if (cancelled && cancelled()) {
            return;
        }
        // Logged ahead of the filter, so refused names show in the log as well.
        FLog("Fichier : " + entry.Name);
        if (entry.Name == "." || entry.Name == ".." || !accept(entry.Name)) {
            continue;
        }
        const std::string path = JoinedPath(folder, entry.Name);
        // A plain file is announced with its size and identity; anything else with size 0, and
        // then never opened. A file over the cap is not offered.
        const bool plain = entry.Kind == TListedEntry::TKind::PlainFile;
        if (plain && entry.Size > service::TTalCard::MaxKeyFileBytes) {
            FLog("Fichier ignoré, trop grand : " + path + " (" + std::to_string(entry.Size) +
                 " octets)");
            continue;
        }
        // The cast to 32 bits relies on the cap tested above, which must stay within the range of
        // std::int32_t.
        FAnnounce(dsetDataAvailable, mountPoint, path,
                  plain ? static_cast<std::int32_t>(entry.Size) : 0,
                  plain ? entry.Identity : core::TFileIdentity{});
        FLog("Ajout : " + path);
    }
}

void TDownloadKeyImport::AnnounceRemoval(const std::string& mountPoint) {
    FAnnounce(dsetDisconnected, mountPoint, "", 0, {});
}

} // namespace tal::host
