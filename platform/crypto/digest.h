#pragma once

// Streaming SHA-256 and SHA-1 over OpenSSL's EVP interface.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::crypto {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Ends the computation; the object cannot be updated afterwards.
    Digest finish();

    static Digest of(std::span<const std::uint8_t> bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Sha1 {
public:
    using Digest = std::array<std::uint8_t, 20>;
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    Digest finish();

    static Digest of(std::span<const std::uint8_t> bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
