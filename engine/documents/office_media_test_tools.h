#pragma once

// Test doubles and pictures for the Office compressor's media work: image codecs that answer from
// a table of prepared outputs and record how they were called, and pictures made once per test
// program with ImageMagick.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/codec_registry.h"
#include "tests/support/fixture_cache.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace office_media_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Pictures of one 64 × 64 gradient: a PNG stored without compression and the same pixels
// deflated (smaller), a JPEG at quality 100 and at 40, and a two-frame GIF.
struct Pictures {
    Bytes largePNG, smallPNG, largeJPEG, smallJPEG, animatedGIF;
};

inline const Pictures& pictures() {
    static const Pictures made = [] {
        testing_support::TempDir dir;
        const std::string png = "-define png:exclude-chunks=date,time ";
        const std::string gradient = "-size 64x64 gradient:red-blue ";
        const auto make = [&](const std::string& arguments, const char* name,
                              const std::string& prefix = {}) {
            return testing_support::runCachedTool("convert", arguments, dir / name, prefix);
        };
        if (!make(gradient + png + "-define png:compression-level=0", "large.png", "PNG24:") ||
            !make(gradient + png + "-define png:compression-level=9", "small.png", "PNG24:") ||
            !make(gradient + "-quality 100", "large.jpg") || !make(gradient + "-quality 40", "small.jpg") ||
            !make("-delay 10 -size 8x8 xc:red xc:blue", "moving.gif"))
            throw std::runtime_error("ImageMagick could not make the pictures");
        const auto read = [&](const char* name) { return testing_support::readFile(dir / name); };
        return Pictures{read("large.png"), read("small.png"), read("large.jpg"), read("small.jpg"),
                        read("moving.gif")};
    }();
    return made;
}

// What the fake codecs saw, shared by every codec of one registry.
struct CodecLog {
    struct Call {
        Bytes input;
        zorvane::CompressionEffort effort;
        bool keptEveryMetadata;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    int running = 0;
    int mostRunning = 0;
    std::atomic<int> ended{0};

    std::vector<Call> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A codec that writes the output prepared for its input's bytes, and declines any other input.
// during runs inside encode, after the call was recorded (to block, to fail, or to observe).
class TableCodec final : public zorvane::ImageCodec {
public:
    TableCodec(zorvane::ImageFormat format, std::shared_ptr<CodecLog> log, std::map<Bytes, Bytes> outputs,
               std::function<void(const Bytes& input)> during = {})
        : format_(format), log_(std::move(log)), outputs_(std::move(outputs)), during_(std::move(during)) {}

    zorvane::ImageFormat format() const override { return format_; }

    zorvane::CodecOutput encode(const fs::path& source, const fs::path& destination,
                                zorvane::CompressionLevel, const zorvane::MetadataPolicy& metadata,
                                zorvane::CompressionEffort effort) const override {
        const Bytes input = testing_support::readFile(source);
        {
            std::lock_guard lock(log_->mutex);
            log_->calls.push_back({input, effort, metadata == zorvane::MetadataPolicy{}});
            log_->mostRunning = std::max(log_->mostRunning, ++log_->running);
        }
        struct End {
            CodecLog& log;
            ~End() {
                std::lock_guard lock(log.mutex);
                --log.running;
                ++log.ended;
            }
        } end{*log_};
        if (during_) during_(input);
        const auto output = outputs_.find(input);
        if (output == outputs_.end())
            return zorvane::CodecOutput::declined(zorvane::CodecDeclineReason::unsupportedVariant(format_));
        testing_support::writeFile(destination, output->second);
        return zorvane::CodecOutput::wrote(std::nullopt, false);
    }

private:
    zorvane::ImageFormat format_;
    std::shared_ptr<CodecLog> log_;
    std::map<Bytes, Bytes> outputs_;
    std::function<void(const Bytes&)> during_;
};

// PNG, JPEG and GIF codecs on one log, turning the large pictures into the small ones.
inline zorvane::CodecRegistry tableRegistry(const std::shared_ptr<CodecLog>& log,
                                            std::function<void(const Bytes&)> during = {},
                                            std::map<Bytes, Bytes> outputs = {}) {
    const auto& p = pictures();
    outputs.insert({{p.largePNG, p.smallPNG}, {p.largeJPEG, p.smallJPEG}});
    std::vector<std::shared_ptr<const zorvane::ImageCodec>> codecs;
    for (const auto format :
         {zorvane::ImageFormat::png, zorvane::ImageFormat::jpeg, zorvane::ImageFormat::gif})
        codecs.push_back(std::make_shared<TableCodec>(format, log, outputs, during));
    return zorvane::CodecRegistry(codecs);
}

}  // namespace office_media_test
