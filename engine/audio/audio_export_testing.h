#pragma once

// What the audio export's tests share: fixtures made by ffmpeg in a folder of their own, probes of
// the copies, and the reports a conversion made.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/audio_export.h"
#include "engine/media/asset.h"
#include "engine/media/audio_file.h"
#include "engine/media/media_test_tools.h"

namespace zorvane::audio_export_testing {

namespace fs = std::filesystem;
using Path = fs::path;
using Bytes = std::vector<std::uint8_t>;
using Failure = CompressionError::ExportFailure;
using Result = CompressionOutcome::Result;
using Stage = FileCompressionProgress::Stage;
using media::test_tools::commandOutput;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::shellQuoted;

inline std::optional<Failure> failureOf(const CompressionOutcome& outcome) {
    const auto& error = outcome.result.error();
    if (outcome.result.kind() != Result::Case::failed || !error) return std::nullopt;
    return error->exportFailure();
}

inline std::string describe(const CompressionOutcome& outcome) {
    return std::string(outcome.result.caseName()) + " " +
           (outcome.result.error() ? outcome.result.error()->what() : "");
}

inline std::string probe(const Path& path, const std::string& entries) {
    return commandOutput("ffprobe -v error -select_streams a:0 -show_entries " + entries + " -of csv=p=0 " +
                         shellQuoted(path));
}

// Noise, so that the encoder spends the bit rate it is asked for.
inline std::string noise(int rate, double seconds) {
    return "-f lavfi -i anoisesrc=sample_rate=" + std::to_string(rate) +
           ":amplitude=0.2:duration=" + std::to_string(seconds) + " ";
}

// The stored bytes of every sample of the first audio track.
inline std::vector<Bytes> audioPackets(const Path& path) {
    const auto asset = media::Asset::open(path);
    const auto sound = asset.tracks("soun");
    EXPECT_FALSE(sound.empty());
    if (sound.empty()) return {};
    media::Reader reader(asset);
    auto& output = reader.addPassthroughOutput(*sound.front());
    EXPECT_TRUE(reader.startReading());
    std::vector<Bytes> packets;
    while (auto sample = output.copyNextSample()) packets.push_back(std::move(sample->data));
    return packets;
}

inline double decodedSeconds(const Path& path) {
    media::AudioFile file(path);
    std::vector<float> buffer;
    std::int64_t frames = 0;
    while (const auto read = file.read(buffer, 8192)) frames += read;
    return static_cast<double>(frames) / file.sampleRate();
}

// What a conversion reported, in order.
struct Reports {
    std::mutex lock;
    std::vector<FileCompressionProgress> seen;
    std::function<void(const FileCompressionProgress&)> act;

    FileCompressionProgress::ReporterRef reporter() {
        return std::make_shared<const FileCompressionProgress::Reporter>(
            [this](const FileCompressionProgress& p) {
                {
                    const std::lock_guard guard(lock);
                    seen.push_back(p);
                }
                if (act) act(p);
            });
    }
};

// Encoding with fractions from 0 to 1, rising, then the check once, last.
inline void expectEncodingThenValidatingOnce(const Reports& reports) {
    ASSERT_GE(reports.seen.size(), 2u);
    EXPECT_EQ(reports.seen.back(), (FileCompressionProgress{Stage::validating, 1.0}));
    double last = 0;
    for (std::size_t i = 0; i + 1 < reports.seen.size(); ++i) {
        EXPECT_EQ(reports.seen[i].stage, Stage::encoding);
        EXPECT_GE(reports.seen[i].fraction, last);
        EXPECT_LE(reports.seen[i].fraction, 1.0);
        last = reports.seen[i].fraction;
    }
}

class AudioExportTest : public media::test_tools::MovieFolderTest {
protected:
    Path made(const std::string& name, const std::string& command) {
        const auto path = file(name);
        EXPECT_TRUE(runCommand("ffmpeg -nostdin -v error -y " + command + " " + shellQuoted(path))) << name;
        return path;
    }
    // Every item of the folder but the named ones: what a conversion left beside its source.
    std::vector<std::string> others(std::initializer_list<std::string> names) {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const auto name = entry.path().filename().string();
            if (std::find(names.begin(), names.end(), name) == names.end()) left.push_back(name);
        }
        std::sort(left.begin(), left.end());
        return left;
    }
    // The conversion with a reporter bound, as the service runs it.
    CompressionOutcome run(CompressionOutcome (*entry)(const Path&), const Path& source, Reports& reports) {
        return FileCompressionProgress::reporter().withValue(reports.reporter(),
                                                             [&] { return entry(source); });
    }
};

}  // namespace zorvane::audio_export_testing
