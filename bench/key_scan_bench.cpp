// How long the scan of a download key with many files takes (it runs on its own thread, so the
// program's loop goes on meanwhile): a FAT image with N files in Tachkey/vu (default 10,000),
// mounted read-only (the kernel's vfat where there is one, else fusefat, whose lookups make the
// cost grow with the square of the files), scanned whole several times, and the same tree on the
// local filesystem; the median and the slowest.
// Needs root. Usage: bench_key_scan [files] [runs]
#include "host/KeyImport.h"
#include "support/FatKey.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    std::string why;
    if (!tal::testing::TFatKey::Available(why)) {
        std::cerr << "bench_key_scan: " << why << std::endl;
        return 2;
    }
    const fs::path folder = fs::temp_directory_path() / ("key-scan-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "tree" / "Tachkey" / "vu");
    fs::create_directories(folder / "tree" / "Tachkey" / "card");
    for (int i = 0; i < files; ++i) {
        std::ofstream(folder / "tree" / "Tachkey" / "vu" / ("V" + std::to_string(i) + ".DDD"))
            << "vehicle unit file " << i;
    }
    const auto made = std::chrono::steady_clock::now();
    tal::testing::TFatKey key(folder / "key.img", folder / "tree", 16 * 1024 + files * 5);
    std::string failure;
    if (!key.Mount(folder / "mnt", failure)) {
        std::cerr << "bench_key_scan: " << failure << std::endl;
        return 1;
    }
    std::cout << files << " files, image made in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count()
              << " s, mounted with " << key.MountedWith() << std::endl;
    auto measure = [&](const fs::path& volume, const char* what) {
        std::vector<double> times;
        std::size_t announced = 0;
        for (int run = 0; run < runs; ++run) {
            std::size_t count = 0;
            tal::host::TDownloadKeyImport import(
                [&](tal::download::TDarbSourceEventType, const std::string&, const std::string&,
                    std::int32_t, const tal::core::TFileIdentity&) { ++count; },
                [](const std::string&) {});
            const auto start = std::chrono::steady_clock::now();
            import.ScanVolume(volume.string());
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            announced = count;
        }
        std::sort(times.begin(), times.end());
        std::cout << what << " (" << announced << " announcements), " << runs << " runs: median "
                  << times[times.size() / 2] << " ms, slowest " << times.back() << " ms"
                  << std::endl;
    };
    measure(folder / "mnt", "scan of the mounted key");
    measure(folder / "tree", "scan of the same tree on the local filesystem");
    key.Unmount();
    fs::remove_all(folder);
    return 0;
}
