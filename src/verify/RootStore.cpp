#include "verify/RootStore.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tal::verify {

namespace {

// EC_PK.bin, SHA-1 7aa6118b5d22720435440e9bba6ad56b2f580150.
constexpr std::array<std::uint8_t, G1RootKeyFileBytes> EuropeanRoot = {
    0xFD, 0x45, 0x43, 0x20, 0x00, 0xFF, 0xFF, 0x01, 0xE9, 0x80, 0x76, 0x3A, 0x44, 0x4A, 0x95, 0x25,
    0x0A, 0x95, 0x87, 0x82, 0xD1, 0xD5, 0x4A, 0xCF, 0xC3, 0x23, 0xD2, 0x5F, 0x39, 0x46, 0xB8, 0x16,
    0xE9, 0x2F, 0xCF, 0x9D, 0x32, 0xB4, 0x2A, 0x26, 0x13, 0xD1, 0xA3, 0x63, 0xB4, 0xE4, 0x35, 0x32,
    0xA0, 0x26, 0x68, 0x63, 0x29, 0xC8, 0x96, 0x63, 0xCC, 0xC0, 0x01, 0xF7, 0x27, 0x82, 0x06, 0xB6,
    0xAB, 0x65, 0xAD, 0x28, 0x71, 0x84, 0x8A, 0x68, 0x0F, 0x6A, 0x57, 0xD8, 0xFD, 0xA1, 0xD7, 0x82,
    0xC9, 0xB5, 0x81, 0x29, 0x03, 0xEA, 0x5B, 0x66, 0xE2, 0xA9, 0xBE, 0x1D, 0x85, 0xBD, 0xD0, 0xFD,
    0xAE, 0x76, 0xA4, 0x60, 0x88, 0xD7, 0x1A, 0x61, 0x76, 0xB1, 0xF6, 0xA9, 0x84, 0x19, 0x10, 0x04,
    0x24, 0xDC, 0x56, 0xD0, 0x84, 0x6A, 0xA3, 0xC8, 0x43, 0x90, 0xD3, 0x51, 0x7A, 0x0F, 0x11, 0x92,
    0xDE, 0xDF, 0xF7, 0x40, 0x92, 0x4C, 0xDB, 0xA7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01,
};

} // namespace

std::span<const std::uint8_t> EuropeanG1RootKeyFile() {
    return EuropeanRoot;
}

TRootStore TRootStore::BuiltIn() {
    TRootStore store;
    store.AddG1Root(EuropeanRoot);
    return store;
}

TRootStore TRootStore::FromFolder(const std::filesystem::path& folder) {
    TRootStore store;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        throw std::runtime_error("cannot read the root folder " + folder.string() + ": " +
                                 error.message());
    }
    for (const auto& entry : entries) {
        if (!entry.is_regular_file(error) || entry.file_size(error) > 4096) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        if (bytes.size() == G1RootKeyFileBytes) {
            store.AddG1Root(bytes);
        } else if (bytes.size() > 2 && bytes[0] == 0x7F && bytes[1] == 0x21) {
            store.AddG2Certificate(bytes);
        }
    }
    return store;
}

bool TRootStore::AddG1Root(std::span<const std::uint8_t> file) {
    if (file.size() != G1RootKeyFileBytes) {
        return false;
    }
    auto& kept = FG1RootFiles.emplace_back();
    std::copy(file.begin(), file.end(), kept.begin());
    return true;
}

std::optional<TG1RootKey> TRootStore::G1Root(const TKeyId& id) const {
    for (const auto& file : FG1RootFiles) {
        if (std::equal(id.begin(), id.end(), file.begin())) {
            if (std::optional<TG1RootKey> root = ReadG1RootKey(file)) {
                return root;
            }
        }
    }
    return std::nullopt;
}

} // namespace tal::verify
