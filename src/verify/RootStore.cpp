/*
 * Gathers the root material in two lists, the built-in entries first and a folder's files after
 * them, and looks up first-generation keys by identifier. First-generation files are kept as raw
 * bytes and parsed at each lookup; second-generation certificates are stored as given, unparsed.
 */
#include "verify/RootStore.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tal::verify {

namespace {

#include "verify/EuropeanRoots.inc"

} // namespace

std::span<const std::uint8_t> EuropeanG1RootKeyFile() {
    return EuropeanG1Root;
}

std::span<const std::uint8_t> EuropeanG2RootCertificate() {
    return EuropeanG2Root;
}

TRootStore TRootStore::BuiltIn() {
    TRootStore store;
    store.AddG1Root(EuropeanG1RootKeyFile());
    store.AddG2Certificate({std::begin(EuropeanG2Root), std::end(EuropeanG2Root)});
    return store;
}

TRootStore TRootStore::FromFolder(const std::filesystem::path& folder) {
    TRootStore store = BuiltIn();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        throw std::runtime_error("cannot read the root folder " + folder.string() + ": " +
                                 error.message());
    }
    for (const auto& entry : entries) {
        // On failure file_size returns the largest uintmax_t, so an entry whose size cannot be
        // read is skipped as too large.
        if (!entry.is_regular_file(error) || entry.file_size(error) > 4096) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        // Length decides before content: a 144-byte file is taken as a first-generation key even
        // when it begins with 7F 21.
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
        // The identifier is compared with the file's first bytes. A match that yields no key does
        // not end the search, so a later file with the same identifier can still answer.
        if (std::equal(id.begin(), id.end(), file.begin())) {
            if (std::optional<TG1RootKey> root = ReadG1RootKey(file)) {
                return root;
            }
        }
    }
    return std::nullopt;
}

} // namespace tal::verify
