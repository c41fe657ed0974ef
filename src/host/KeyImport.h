// The download-key import: on a removable volume that arrived, the files of one of two folder
// layouts are announced to the card service, one event each; the volume's removal is announced
// too. Nothing is copied: the service reads a file from the key when the page fetches it.
#pragma once

#include "core/FileIdentity.h"
#include "download/DarbSources.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tal::host {

class TDownloadKeyImport {
public:
    // One announcement for the card service: the event, the volume (its mount point), the full
    // path of an accepted entry, its listed size and which file it was (zero but for a plain
    // file), so that the file read later by that path can be checked to be the one listed.
    using TAnnounce = std::function<void(download::TDarbSourceEventType evType,
                                         const std::string& originKey, const std::string& eventLoad,
                                         std::int32_t size, const core::TFileIdentity& listed)>;
    using TLogLine = std::function<void(const std::string& message)>;

    TDownloadKeyImport(TAnnounce announce, TLogLine log)
        : FAnnounce(std::move(announce)), FLog(std::move(log)) {}

    // The key layout (Tachkey/vu then Tachkey/card: every entry but "." and ".." and names
    // ending in ".ok") when the volume has a Tachkey folder, else the plain layout (Download:
    // names ending in .C1B, .V1B, .DDD, .TGD or .ESM); folder names and extensions match without
    // regard to case. Entries come in the order the file system lists them; a symbolic link,
    // a device or a subfolder is announced with size 0 and never followed. A scan that is told
    // it is cancelled (the key went) stops before the next entry.
    using TCancelled = std::function<bool()>;
    void ScanVolume(const std::string& mountPoint, const TCancelled& cancelled = {});
    void AnnounceRemoval(const std::string& mountPoint);

private:
    // Lists one folder, announcing what accept takes.
    void ScanFolder(const std::string& mountPoint, const std::string& folder,
                    const std::function<bool(const std::string& name)>& accept,
                    const TCancelled& cancelled);

    TAnnounce FAnnounce;
    TLogLine FLog;
};

// The part of a name from its last dot on ("" without a dot).
std::string ExtensionOf(const std::string& name);

} // namespace tal::host
