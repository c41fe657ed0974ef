// libgcrypt's objects owned as the rest of the code owns its handles, the library made ready
// once before its first use, and numbers and S-expressions made from bytes. Internal to the
// verifier's libgcrypt form.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace tal::verify::detail {

template <typename T, void (*Free)(T)> struct TGcryptFree {
    void operator()(T p) const { Free(p); }
};
using TMpi = std::unique_ptr<gcry_mpi, TGcryptFree<gcry_mpi_t, gcry_mpi_release>>;
using TSexp = std::unique_ptr<gcry_sexp, TGcryptFree<gcry_sexp_t, gcry_sexp_release>>;
using TEcContext = std::unique_ptr<gcry_context, TGcryptFree<gcry_ctx_t, gcry_ctx_release>>;
using TEcPoint =
    std::unique_ptr<gcry_mpi_point, TGcryptFree<gcry_mpi_point_t, gcry_mpi_point_release>>;

// The library wants its version checked before any other call, and to be told its set-up is
// done; every thread that checks a download passes here first, the set-up runs once. Only
// public keys are used: no secure memory is needed.
inline void EnsureGcryptReady() {
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            throw std::runtime_error("libgcrypt older than the one this program was built with");
        }
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    static_cast<void>(ready);
}

// The unsigned big-endian number of the bytes (zero for none).
inline TMpi NumberOf(std::span<const std::uint8_t> bytes) {
    gcry_mpi_t number = nullptr;
    if (gcry_mpi_scan(&number, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
        return nullptr;
    }
    return TMpi(number);
}

// The number's big-endian bytes, left-padded with zeros to length; nothing when it is longer.
inline std::optional<std::vector<std::uint8_t>> BytesOf(gcry_mpi_t number, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    std::size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, bytes.data(), bytes.size(), &written, number) != 0) {
        return std::nullopt;
    }
    bytes.insert(bytes.begin(), length - written, 0);
    bytes.resize(length);
    return bytes;
}

// An S-expression from libgcrypt's format string and its arguments; null when it cannot be made.
template <typename... TArgs> TSexp SexpOf(const char* format, TArgs... args) {
    gcry_sexp_t sexp = nullptr;
    if (gcry_sexp_build(&sexp, nullptr, format, args...) != 0) {
        return nullptr;
    }
    return TSexp(sexp);
}

// Bytes as gcry_sexp_build's %b takes them: a length, then the bytes.
inline int SexpLength(std::span<const std::uint8_t> bytes) {
    return static_cast<int>(bytes.size());
}

} // namespace tal::verify::detail
