/*
 * Computes SHA-256 or SHA-1 digests through OpenSSL's EVP interface, inside the Hash template.
 * Construction initialises a context owned by State. update feeds bytes in any number of calls,
 * and finish writes the N-byte result. Each OpenSSL failure throws std::runtime_error.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::crypto {
namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Any value other than sha256 selects SHA-1.
const EVP_MD* algorithmOf(Algorithm algorithm) {
    return algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
}

}  // namespace

template <Algorithm A, std::size_t N>
struct Hash<A, N>::State {
    // EVP_MD_CTX_new can return null, which the constructor checks.
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context{EVP_MD_CTX_new()};
};

template <Algorithm A, std::size_t N>
Hash<A, N>::Hash() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), algorithmOf(A), nullptr) != 1) {
        throw std::runtime_error("digest initialisation failed");
    }
}

// Defined here so State is complete where unique_ptr<State> is destroyed.
template <Algorithm A, std::size_t N>
Hash<A, N>::~Hash() = default;

template <Algorithm A, std::size_t N>
void Hash<A, N>::update(std::span<const std::uint8_t> bytes) {
    // Empty spans are skipped, so their data pointer never reaches OpenSSL.
    if (!bytes.empty() && EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("digest update failed");
    }
}

template <Algorithm A, std::size_t N>
typename Hash<A, N>::Digest Hash<A, N>::finish() {
    Digest digest{};
    unsigned length = 0;
    // The length check catches an N that does not match the algorithm's output size.
    if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != N) {
        throw std::runtime_error("digest finalisation failed");
    }
    return digest;
}

// Only these two pairings are built, each pairing an algorithm with its digest size.
template class Hash<Algorithm::sha256, 32>;
template class Hash<Algorithm::sha1, 20>;

}  // namespace platform::crypto
