// SHA-256 from OpenSSL's digest functions that work on a caller's context: unlike its EVP
// interface they load no provider and read no configuration, which would otherwise stay
// resident (about 2 MB) in a program that only hashes passwords and signs nonces. They are
// marked deprecated in OpenSSL 3 in favour of EVP, and still shipped.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/Crypto.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace tal::core {

struct TSha256::TState {
    SHA256_CTX Context{};
};

TSha256::TSha256() : FState(std::make_unique<TState>()) {
    SHA256_Init(&FState->Context);
}

TSha256::~TSha256() = default;

void TSha256::Update(std::span<const std::uint8_t> data) {
    SHA256_Update(&FState->Context, data.data(), data.size());
}

TSha256Digest TSha256::Final() {
    TSha256Digest digest{};
    SHA256_Final(digest.data(), &FState->Context);
    return digest;
}
void FillRandom(std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("the system gives no random bytes");
        }
        done += static_cast<std::size_t>(got);
    }
}

} // namespace tal::core
