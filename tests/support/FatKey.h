// A download key as a user's would be: a FAT image made with dosfstools and filled with mtools
// (no mount needed), mounted read-only at a mount point the test chooses, through the kernel's
// vfat on a loop device where the kernel has it, else through fusefat (FUSE). Unmounted when the
// object goes.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tal::testing {

class TFatKey {
public:
    // files: path inside the key ("Tachkey/vu/A.DDD") → content. Folders are made as needed.
    TFatKey(const std::filesystem::path& image, const std::map<std::string, std::string>& files);
    // A key holding a copy of a folder tree, in an image of sizeKiB.
    TFatKey(const std::filesystem::path& image, const std::filesystem::path& tree, int sizeKiB);
    ~TFatKey();
    TFatKey(const TFatKey&) = delete;
    TFatKey& operator=(const TFatKey&) = delete;

    // Mounts the image (read-only) at mountPoint, made when missing; false with the reason.
    bool Mount(const std::filesystem::path& mountPoint, std::string& failure);
    void Unmount();
    // "vfat" or "fusefat": what the last mount used.
    const std::string& MountedWith() const { return FMountedWith; }

    // Whether this machine can make and mount keys: the tools are there and the process may
    // mount (root, with /dev/fuse or the kernel's vfat).
    static bool Available(std::string& why);

private:
    std::filesystem::path FImage;
    std::filesystem::path FMountPoint;
    std::string FMountedWith;
};

} // namespace tal::testing
