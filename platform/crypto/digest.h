#pragma once

// Streaming SHA-256 and SHA-1 over OpenSSL's EVP interface.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::crypto {

enum class Algorithm { sha256, sha1 };

template <Algorithm A, std::size_t N>
class Hash {
public:
    using Digest = std::array<std::uint8_t, N>;
    Hash();
    ~Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Ends the computation; the object cannot be updated afterwards.
    Digest finish();

    static Digest of(std::span<const std::uint8_t> bytes) {
        Hash hash;
        hash.update(bytes);
        return hash.finish();
    }

private:
    struct State;
    std::unique_ptr<State> state_;
};

using Sha256 = Hash<Algorithm::sha256, 32>;
using Sha1 = Hash<Algorithm::sha1, 20>;

extern template class Hash<Algorithm::sha256, 32>;
extern template class Hash<Algorithm::sha1, 20>;

}  // namespace platform::crypto
