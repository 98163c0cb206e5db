#include "engine/images/core/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stop_token>
#include <thread>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

Deflate::Bytes sampleText(std::size_t size) {
    const std::string words = "the quick brown fox jumps over the lazy dog while seventeen zebras wait ";
    std::mt19937 random(7);
    Deflate::Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const auto start = random() % words.size();
        for (auto i = start; i < words.size() && out.size() < size; ++i) out.push_back(words[i]);
    }
    return out;
}

Deflate::Bytes zopfliReference(const Deflate::Bytes& data, int iterations) {
    ZopfliOptions options;
    ZopfliInitOptions(&options);
    options.numiterations = iterations;
    unsigned char* out = nullptr;
    std::size_t size = 0;
    ZopfliCompress(&options, ZOPFLI_FORMAT_ZLIB, data.data(), data.size(), &out, &size);
    Deflate::Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

TEST(Deflate, OneByteRoundTripsAndTheExpectedCountMustBeExact) {
    const Deflate::Bytes one{42};
    const auto stream = Deflate::compress(one, 9, Deflate::Strategy::standard);
    ASSERT_TRUE(stream);
    EXPECT_EQ(Deflate::inflate(*stream, 1), one);
    EXPECT_FALSE(Deflate::inflate(*stream, 2));
    EXPECT_FALSE(Deflate::inflate(*stream, 0));

    const auto text = sampleText(10'000);
    const auto big = Deflate::compress(text, 6, Deflate::Strategy::filtered);
    ASSERT_TRUE(big);
    EXPECT_FALSE(Deflate::inflate(*big, 9'999));
    EXPECT_FALSE(Deflate::inflate(*big, 10'001));
    auto trailing = *big;
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(Deflate::inflate(trailing, 10'000), text);
}

TEST(Deflate, EveryStrategyInflatesToItsInput) {
    const auto text = sampleText(50'000);
    for (const auto strategy : Deflate::allStrategies) {
        for (const int level : {1, 9}) {
            const auto stream = Deflate::compress(text, level, strategy);
            ASSERT_TRUE(stream);
            EXPECT_LT(stream->size(), text.size());
            EXPECT_EQ(Deflate::inflate(*stream, static_cast<std::int64_t>(text.size())), text);
        }
    }
}

TEST(Deflate, EmptyInputAndRefusedParametersGiveNone) {
    EXPECT_FALSE(Deflate::compress({}, 9, Deflate::Strategy::standard));
    EXPECT_FALSE(Deflate::zopfliZlib({}, 5));
    EXPECT_FALSE(Deflate::inflate({}, 5));
    const Deflate::Bytes data{1, 2, 3};
    EXPECT_FALSE(Deflate::compress(data, 42, Deflate::Strategy::standard));
    EXPECT_FALSE(Deflate::inflate(data, 3));  // not a zlib stream
}

// Spans more than one master block, so the block-by-block drive must match zopfli's own.
TEST(Deflate, ZopfliGivesTheLibrarysOwnBytesAcrossMasterBlocks) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{5'000}, std::size_t{1'200'000}}) {
        // Periodic past the first kilobytes, which keeps zopfli quick on the large case.
        auto text = sampleText(std::min<std::size_t>(size, 4'000));
        while (text.size() < size) text.push_back(text[text.size() - 3'000]);
        const auto stream = Deflate::zopfliZlib(text, 1);
        ASSERT_TRUE(stream);
        EXPECT_EQ(*stream, zopfliReference(text, 1)) << size;
        EXPECT_EQ(Deflate::inflate(*stream, static_cast<std::int64_t>(size)), text);
    }
}

// Master blocks are made at once and joined bit by bit: noise makes zopfli write stored blocks,
// whose byte alignment depends on where the block before them ended, and text makes it end
// anywhere in a byte. Every stream must still be the library's own.
TEST(Deflate, ZopfliOfManyInputsGivesTheLibrarysBytesWhereverStoredBlocksFall) {
    std::mt19937 random(11);
    const auto noise = [&](Deflate::Bytes& out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(random()));
    };
    const auto text = [&](Deflate::Bytes& out, std::size_t count) {
        const auto words = sampleText(3'000 + out.size() % 1'000);
        for (std::size_t i = 0; i < count; ++i) out.push_back(words[i % words.size()]);
    };
    std::vector<Deflate::Bytes> inputs(5);
    // Text, then noise from the second master block on.
    text(inputs[0], 1'000'000);
    noise(inputs[0], 300'000);
    // Text that ends in each master block after an odd amount, then noise in the middle of one.
    for (const std::size_t cut : {999'937, 400'011}) text(inputs[1], cut), noise(inputs[1], 200'000);
    // Empty, one small input that fits one master block, and text over three master blocks.
    text(inputs[3], 5'000);
    text(inputs[4], 2'300'000);

    std::vector<Deflate::Bytes> references;
    for (const auto& input : inputs)
        references.push_back(input.empty() ? Deflate::Bytes{} : zopfliReference(input, 1));
    const auto streams = Deflate::zopfliZlibEach(inputs, 1);
    ASSERT_EQ(streams.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].empty()) {
            EXPECT_FALSE(streams[i]);
            continue;
        }
        ASSERT_TRUE(streams[i]) << i;
        EXPECT_EQ(*streams[i], references[i]) << i;
        EXPECT_EQ(Deflate::inflate(*streams[i], static_cast<std::int64_t>(inputs[i].size())), inputs[i]);
    }
}

TEST(Deflate, AStoppedTaskEndsZopfliWithCancelled) {
    std::stop_source source;
    source.request_stop();
    platform::StopTokenScope scope(source.get_token());
    const auto text = sampleText(3'000);
    EXPECT_THROW(Deflate::zopfliZlib(text, 5), platform::Cancelled);
    EXPECT_TRUE(Deflate::compress(text, 9, Deflate::Strategy::standard));
}

TEST(Deflate, AStoppableCompressionGivesZlibsOwnBytesAndEndsWhenStopped) {
    // More than one chunk of input, fed to zlib at once for the reference.
    const auto text = sampleText(3'000'000);
    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15, 9, Z_FILTERED), Z_OK);
    Deflate::Bytes reference(deflateBound(&stream, text.size()));
    stream.next_in = const_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reference.data();
    stream.avail_out = static_cast<uInt>(reference.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    reference.resize(stream.total_out);
    deflateEnd(&stream);
    EXPECT_EQ(Deflate::compress(text, 9, Deflate::Strategy::filtered, Deflate::Stop::betweenChunks),
              reference);

    std::stop_source source;
    source.request_stop();
    platform::StopTokenScope scope(source.get_token());
    EXPECT_THROW(Deflate::compress(text, 9, Deflate::Strategy::filtered, Deflate::Stop::betweenChunks),
                 platform::Cancelled);
}

TEST(Deflate, ZopfliStoppedWhileItRunsEndsWithCancelled) {
    const auto text = sampleText(2'500'000);
    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        source.request_stop();
    });
    platform::StopTokenScope scope(source.get_token());
    EXPECT_THROW(Deflate::zopfliZlib(text, 5), platform::Cancelled);
    stopper.join();
}

}  // namespace
}  // namespace zorvane
