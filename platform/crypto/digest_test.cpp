#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::crypto {
namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Digest, KnownVectorsAndChunking) {
    EXPECT_EQ(hex(Sha256::of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(Sha256::of(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(Sha1::of(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Sha256 split;
    split.update(bytes("a"));
    split.update({});
    split.update(bytes("bc"));
    EXPECT_EQ(split.finish(), Sha256::of(bytes("abc")));
}

}  // namespace
}  // namespace platform::crypto
