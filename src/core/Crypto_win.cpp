// SHA-256 and random bytes from Windows's CNG (BCrypt), the system's own provider.
#include "core/Crypto.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace tal::core {

namespace {

// An NTSTATUS is signed: success and informational codes are zero or above, warnings and errors
// are negative.
bool Succeeded(NTSTATUS status) {
    return status >= 0;
}

} // namespace

struct TSha256::TState {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_HASH_HANDLE Hash = nullptr;
    // The hash goes before the provider it was created from. Either handle may still be null when
    // the constructor failed part way, hence the two checks.
    ~TState() {
        if (Hash != nullptr) {
            BCryptDestroyHash(Hash);
        }
        if (Algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(Algorithm, 0);
        }
    }
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {
    // The hash is created only if the provider opened. On a throw the already built FState is
    // destroyed, which releases whichever handle was obtained.
    if (!Succeeded(
            BCryptOpenAlgorithmProvider(&FState->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !Succeeded(BCryptCreateHash(FState->Algorithm, &FState->Hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("the system gives no SHA-256");
    }
}

// Defined here because unique_ptr needs the complete TState to delete it.
TSha256::~TSha256() = default;

void TSha256::Update(std::span<const std::uint8_t> data) {
    // BCryptHashData takes at most a ULONG's worth at a time.
    constexpr std::size_t Chunk = 1U << 30;
    // With 2.5 GiB of data the passes take 1 GiB, 1 GiB and 0.5 GiB; empty data makes no call.
    for (std::size_t done = 0; done < data.size(); done += Chunk) {
        const std::size_t count = std::min(Chunk, data.size() - done);
        BCryptHashData(FState->Hash, const_cast<PUCHAR>(data.data() + done),
                       static_cast<ULONG>(count), 0);
    }
}

// The hash object was created without the reusable flag, so Final ends it: call it once, with no
// Update afterwards.
TSha256Digest TSha256::Final() {
    TSha256Digest digest{};
    BCryptFinishHash(FState->Hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

void FillRandom(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // The system-preferred flag goes with a null algorithm handle, so no provider has to be opened
    // or closed here.
    if (!Succeeded(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("the system gives no random bytes");
    }
}

} // namespace tal::core
