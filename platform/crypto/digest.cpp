#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform::crypto {
namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context start(const EVP_MD* algorithm) {
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) {
        throw std::runtime_error("digest initialisation failed");
    }
    return context;
}

void feed(EVP_MD_CTX* context, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("digest update failed");
    }
}

template <std::size_t N>
std::array<std::uint8_t, N> end(EVP_MD_CTX* context) {
    std::array<std::uint8_t, N> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != N) {
        throw std::runtime_error("digest finalisation failed");
    }
    return digest;
}

}  // namespace

struct Sha256::State {
    Context context = start(EVP_sha256());
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::uint8_t> bytes) { feed(state_->context.get(), bytes); }
Sha256::Digest Sha256::finish() { return end<32>(state_->context.get()); }
Sha256::Digest Sha256::of(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish();
}

struct Sha1::State {
    Context context = start(EVP_sha1());
};

Sha1::Sha1() : state_(std::make_unique<State>()) {}
Sha1::~Sha1() = default;
void Sha1::update(std::span<const std::uint8_t> bytes) { feed(state_->context.get(), bytes); }
Sha1::Digest Sha1::finish() { return end<20>(state_->context.get()); }
Sha1::Digest Sha1::of(std::span<const std::uint8_t> bytes) {
    Sha1 sha;
    sha.update(bytes);
    return sha.finish();
}

}  // namespace platform::crypto
