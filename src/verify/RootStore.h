// The roots a download's certificate chains must end in. The European roots are built in: the
// first generation's root key and the second generation's first root certificate ("ERCA Gen2
// (1)"). Newer roots and link certificates are published over time and read from a folder, as
// published, beside the built-in ones: a 144-byte file is a first-generation root key, a file
// beginning with 7F 21 a second-generation root or link certificate.
#pragma once

#include "verify/G1Certificate.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tal::verify {

class TRootStore {
public:
    // The built-in European roots.
    static TRootStore BuiltIn();
    // The built-in roots and every root file of the folder (others are skipped); throws
    // std::runtime_error when the folder cannot be read.
    static TRootStore FromFolder(const std::filesystem::path& folder);

    // Adds a first-generation root key file; false when it is not one. The key is made from the
    // file when a check asks for it: a program that has downloaded nothing yet keeps no crypto
    // library's key machinery in memory.
    bool AddG1Root(std::span<const std::uint8_t> file);
    void AddG2Certificate(std::vector<std::uint8_t> certificate) {
        FG2Certificates.push_back(std::move(certificate));
    }

    // The root key of that identifier; nothing when there is none or its file holds no key.
    std::optional<TG1RootKey> G1Root(const TKeyId& id) const;
    const std::vector<std::vector<std::uint8_t>>& G2Certificates() const { return FG2Certificates; }

private:
    std::vector<std::array<std::uint8_t, G1RootKeyFileBytes>> FG1RootFiles;
    std::vector<std::vector<std::uint8_t>> FG2Certificates;
};

// The European root public key of the first generation (EC_PK.bin as the Commission publishes
// it: key identifier FD 45 43 20 00 FF FF 01).
std::span<const std::uint8_t> EuropeanG1RootKeyFile();
// The European root certificate of the second generation, "ERCA Gen2 (1)" (CHR FD 45 43 20 01
// FF FF 01, brainpoolP256r1, effective 2018-06-14).
std::span<const std::uint8_t> EuropeanG2RootCertificate();

} // namespace tal::verify
