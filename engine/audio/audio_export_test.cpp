/*
 * Drives the audio export entry points against ffmpeg-made fixtures and checks their outcomes, the
 * copies' streams, packets, dates and metadata, the progress reported and what is left in the
 * folder. The extraction tests cover AAC copied as stored, encoding of other sound, and refusals.
 * convertActing runs an entry in its own task with a reporter that intervenes at a chosen stage,
 * to test edits, stops, settled runs and swept scratch folders. The last test calls validate
 * directly with hand-built expectations.
 */
#include "engine/audio/audio_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>

#include "engine/audio/audio_export_testing.h"
#include "engine/files/file_run.h"
#include "engine/files/scratch_directory.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using namespace audio_export_testing;

// A failed outcome carries only the source url and the failure; every other field stays empty or
// false.
TEST_F(AudioExportTest, TheFailureRowNamesTheSourceAndTheTarget) {
    const auto outcome =
        AudioExport::failedOutcome(Failure::cannotSave, file("a.wav"), ExportFormat::extractAudio);
    EXPECT_EQ(outcome.url, file("a.wav"));
    EXPECT_EQ(outcome.result, Result::failed(CompressionError::exportFailed(
                                  file("a.wav"), ExportFormat::extractAudio, Failure::cannotSave)));
    EXPECT_FALSE(outcome.pixelsUntouched);
    EXPECT_FALSE(outcome.quality.has_value());
    EXPECT_EQ(outcome.conversion, nullptr);
    EXPECT_FALSE(outcome.revert.has_value());
}

// ---- Extraction ----

TEST_F(AudioExportTest, PlainAACIsExtractedAsStoredWithItsLanguage) {
    // A two-second movie with video, stereo AAC, a title and a language tag on its audio stream,
    // so that metadata and language both have something to carry.
    const auto source =
        made("clip.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 " + noise(44100, 2) +
                             "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 -metadata title=Quay "
                             "-metadata:s:a:0 language=deu");
    const auto original = readFile(source);
    Reports reports;
    const auto outcome = run(AudioExport::extractAudio, source, reports);
    ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
    const auto copy = file("clip.m4a");
    EXPECT_EQ(outcome.result.destination(), copy);
    // The source's bytes are unchanged by the conversion.
    EXPECT_EQ(readFile(source), original);

    // Identical packet lists show that the AAC was copied rather than re-encoded.
    EXPECT_EQ(audioPackets(copy), audioPackets(source));
    const auto asset = media::Asset::open(copy);
    ASSERT_EQ(asset.tracks().size(), 1u);
    EXPECT_EQ(asset.tracks()[0].languageCode, "deu");
    EXPECT_EQ(asset.tracks()[0].formatDescriptions().front().entryType, "mp4a");
    EXPECT_EQ(asset.metadata(), media::Asset::open(source).metadata());
    // The same frames are presented: the encoder's priming stays hidden.
    EXPECT_EQ(commandOutput("ffmpeg -v error -i " + shellQuoted(copy) + " -f md5 -"),
              commandOutput("ffmpeg -v error -i " + shellQuoted(source) + " -map 0:a -f md5 -"));

    // Progress is only encoding fractions followed by exactly one validating report.
    expectEncodingThenValidatingOnce(reports);
    // Nothing but the source and its copy remains in the folder.
    EXPECT_EQ(others({"clip.mp4", "clip.m4a"}), std::vector<std::string>{});
}

TEST_F(AudioExportTest, OnlyTheFirstAudioTrackIsExtracted) {
    // Two audio tracks, mono at 44100 and stereo at 48000; the expected probe result of 44100,1
    // shows that the first one was taken.
    const auto source = made(
        "two.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 " + noise(44100, 1) + noise(48000, 1) +
                       "-map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac:a:0 1 -ac:a:1 2");
    const auto outcome = AudioExport::extractAudio(source);
    ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
    EXPECT_EQ(probe(outcome.result.destination(), "stream=sample_rate,channels"), "44100,1\n");
    EXPECT_EQ(audioPackets(outcome.result.destination()), audioPackets(source));
}

TEST_F(AudioExportTest, ATrackWithoutADurationEndsAtTheMoviesEnd) {
    const auto source = made("tone.mp4", noise(44100, 1.5) + "-ac 2 -c:a aac");
    // The track header's duration (version 0: 20 bytes into the payload) says nothing.
    media::test_tools::patch(source, "tkhd", 20, media::test_tools::be32(0));
    // Confirms that the patch removed every positive duration, so the fallback to the movie's
    // duration is what gets exercised.
    ASSERT_FALSE(media::Asset::open(source).tracks()[0].timeRange.duration.seconds() > 0);
    const auto outcome = AudioExport::extractAudio(source);
    ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
    // The copy decodes to the 1.5 s of the movie, which the fallback provided.
    EXPECT_NEAR(decodedSeconds(outcome.result.destination()), 1.5, 0.01);
}

TEST_F(AudioExportTest, OtherSoundIsEncodedOrRefused) {
    const std::string picture = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 ";
    struct Case {
        const char* name;
        std::string options;
        std::optional<Failure> failure;
        std::string stream;   // codec, rate and channels of the copy
        bool copied = false;  // the source's packets as stored
    };
    // Six-channel PCM is refused because only AAC passes through; six-channel AAC is copied;
    // stereo PCM is encoded; a movie without sound is noAudioTrack; and WebM is unsupportedFormat.
    const std::vector<Case> cases{
        {"lpcm6.mov", picture + noise(48000, 1) + "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le -ac 6",
         Failure::unsupportedVariant, ""},
        {"aac6.mov", picture + noise(48000, 1) + "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 6", std::nullopt,
         "aac,48000,6\n", true},
        {"lpcm2.mov", picture + noise(48000, 1) + "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s24le -ac 2",
         std::nullopt, "aac,48000,2\n"},
        {"silent.mp4", picture + "-c:v libx264 -pix_fmt yuv420p", Failure::noAudioTrack, ""},
        {"clip.webm", picture + noise(48000, 1) + "-c:v libvpx-vp9 -c:a libopus", Failure::unsupportedFormat,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = made(c.name, c.options);
        const auto outcome = AudioExport::extractAudio(source);
        if (c.failure) {
            EXPECT_EQ(outcome, AudioExport::failedOutcome(*c.failure, source, ExportFormat::extractAudio))
                << describe(outcome);
            // A refusal leaves no copy beside its source.
            EXPECT_FALSE(fs::exists(Path(source).replace_extension(".m4a")));
            continue;
        }
        ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
        const auto copy = outcome.result.destination();
        EXPECT_EQ(probe(copy, "stream=codec_name,sample_rate,channels"), c.stream);
        if (c.copied) {
            // The movie's sound description is written as an MP4 one around the same stream.
            EXPECT_EQ(audioPackets(copy), audioPackets(source));
            const auto written = media::Asset::open(copy);
            const auto& entry = written.tracks()[0].formatDescriptions().front();
            EXPECT_EQ(entry.entryType, "mp4a");
            EXPECT_NE(entry.atom("esds"), nullptr);
            EXPECT_EQ(entry.atom("wave"), nullptr);
        } else {
            // 160000 is stereo at aacSettings' 80000 per channel, and the 24000 tolerance allows
            // for the encoder's spread.
            EXPECT_NEAR(std::stod(probe(copy, "stream=bit_rate")), 160000, 24000);
            EXPECT_NEAR(decodedSeconds(copy), 1.0, 0.1);
        }
    }
    // Only the sources and the two successful copies remain.
    EXPECT_EQ(
        others({"lpcm6.mov", "aac6.mov", "aac6.m4a", "lpcm2.mov", "lpcm2.m4a", "silent.mp4", "clip.webm"}),
        std::vector<std::string>{});
}

// ---- Ending early ----

// Runs the entry point in a task of its own, as the service does, with a reporter that acts once at
// the first report of the stage, holding the conversion meanwhile; the run is bound when given.
CompressionOutcome convertActing(CompressionOutcome (*entry)(const Path&), const Path& source, Stage stage,
                                 const std::function<void(platform::Task&)>& act,
                                 std::shared_ptr<FileRun> fileRun = nullptr) {
    // The promise keeps act from touching task until after the assignment from unstructured has
    // finished; act waits on ready, which is set only once task holds the new task.
    CompressionOutcome outcome;
    platform::Task task;
    std::promise<void> made;
    auto ready = made.get_future().share();
    task = platform::Task::unstructured([&] {
        Reports reports;
        bool acted = false;
        reports.act = [&](const FileCompressionProgress& progress) {
            // Acts once, at the first report of the chosen stage, and ignores every other report.
            if (progress.stage != stage || acted) return;
            acted = true;
            ready.wait();
            act(task);
        };
        // Binds the given FileRun, or none, and the reporter around the call, as the service does.
        outcome = FileRun::current().withValue(fileRun, [&] {
            return FileCompressionProgress::reporter().withValue(reports.reporter(),
                                                                 [&] { return entry(source); });
        });
    });
    made.set_value();
    task.wait();
    return outcome;
}

TEST_F(AudioExportTest, AChangeOrAStopOnTheWayPlacesNothing) {
    const auto source =
        made("take.mov", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=3 " + noise(48000, 3) +
                             "-c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le -ac 2");
    // A byte appended while the copy waits for its check; the grown file is no movie any more.
    const auto edited = file("edited.mov");
    fs::copy_file(source, edited);
    // The append happens while the copy waits for its check, so the source no longer matches what
    // was converted.
    const auto changed = convertActing(AudioExport::extractAudio, edited, Stage::validating,
                                       [&](platform::Task&) { std::ofstream(edited, std::ios::app) << 'x'; });
    EXPECT_EQ(failureOf(changed), Failure::sourceChanged) << describe(changed);
    // Removed so that the folder check below concerns only the shared source.
    fs::remove(edited);
    EXPECT_EQ(others({"take.mov"}), std::vector<std::string>{});

    // A stop of the task while it encodes, or once its copy is written and waits for the check.
    for (const auto stage : {Stage::encoding, Stage::validating}) {
        SCOPED_TRACE(static_cast<int>(stage));
        // A cancel at either stage must end as cancelled and leave no copy.
        const auto stopped = convertActing(AudioExport::extractAudio, source, stage,
                                           [](platform::Task& task) { task.cancel(); });
        EXPECT_EQ(stopped.result.kind(), Result::Case::cancelled) << describe(stopped);
        EXPECT_EQ(others({"take.mov"}), std::vector<std::string>{});
    }

    // A stop that settled the file's run after the copy was checked: the commit claims nothing.
    const auto fileRun = std::make_shared<FileRun>();
    // The run is settled as cancelled after the copy was checked, so the conversion must report
    // cancelled and place nothing.
    const auto settled = convertActing(
        AudioExport::extractAudio, source, Stage::validating,
        [&](platform::Task&) { fileRun->settleIfRunning(CompressionOutcome::cancelledOutcome(source)); },
        fileRun);
    EXPECT_EQ(settled.result.kind(), Result::Case::cancelled) << describe(settled);
    EXPECT_EQ(others({"take.mov"}), std::vector<std::string>{});

    // The quit path sweeps the folder after the copy is written; the copy is kept aside and put
    // back so that only the commit notices.
    const auto swept =
        convertActing(AudioExport::extractAudio, source, Stage::validating, [&](platform::Task&) {
            // Finds the conversion's scratch folder by its prefix; the hard link keeps the copy's
            // bytes alive while discardAll removes the folder, and the rename restores it exactly.
            for (const auto& entry : fs::directory_iterator(folder.path())) {
                if (!entry.path().filename().string().starts_with(".Brimvaler-")) continue;
                const auto scratch = entry.path();
                fs::create_hard_link(scratch / "extract.m4a", folder / "kept");
                ScratchDirectory::discardAll();
                fs::create_directory(scratch);
                fs::rename(folder / "kept", scratch / "extract.m4a");
                break;
            }
        });
    EXPECT_EQ(swept.result.kind(), Result::Case::cancelled) << describe(swept);
    // Scratch folders that survive are removed so the folder check sees only real leftovers.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with(".Brimvaler-")) fs::remove_all(entry.path());
    }
    EXPECT_EQ(others({"take.mov"}), std::vector<std::string>{});
}

// 2021-06-05T14:03:00Z in seconds since 1904, as a movie header states it.
constexpr std::uint64_t recordedAt = 3705746580u;
const std::string datedOption = "-metadata creation_time=2021-06-05T14:03:00Z ";

TEST_F(AudioExportTest, AnExtractedTrackKeepsTheMoviesRecordingDate) {
    const std::string picture = "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 ";
    const std::string video = "-c:v libx264 -pix_fmt yuv420p ";
    struct Case {
        const char* name;
        std::string options;
        std::uint64_t date;
    };
    // An AAC copy and a PCM encode each keep the stated date, and an undated source leads to an
    // undated copy.
    const std::vector<Case> cases{
        {"copied.mp4", picture + noise(44100, 1) + video + "-c:a aac " + datedOption, recordedAt},
        {"encoded.mov", picture + noise(48000, 1) + video + "-c:a pcm_s16le " + datedOption, recordedAt},
        {"undated.mp4", picture + noise(44100, 1) + video + "-c:a aac", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = made(c.name, c.options);
        // Confirms the fixture states the expected date, so the check on the copy means something.
        ASSERT_EQ(media::Asset::open(source).creationTime(), c.date);
        const auto outcome = AudioExport::extractAudio(source);
        ASSERT_EQ(outcome.result.kind(), Result::Case::converted) << describe(outcome);
        const auto copy = media::Asset::open(outcome.result.destination());
        EXPECT_EQ(copy.creationTime(), c.date);
        // Both the copied and the encoded path produce an MP4 audio entry.
        EXPECT_EQ(copy.tracks().at(0).formatDescriptions().front().entryType, "mp4a");
    }
}

// ---- The check ----

TEST_F(AudioExportTest, TheCheckHoldsACandidateToWhatItsSourcePromised) {
    // Exactly one second of stereo AAC at 44.1 kHz, its priming and padding cut by its edit.
    const auto candidate = made("candidate.m4a", noise(44100, 1) + "-ac 2 -c:a aac");
    ASSERT_NEAR(decodedSeconds(candidate), 1.0, 0.001);
    struct Case {
        const char* name;
        AudioExport::ExpectedAudio expected;
        bool passes;
    };
    // Against the one-second candidate, an expected 1.05 is 0.05 off and passes, while 1.2 and 0.8
    // are 0.2 off and fail. A rate of 44100.5 is within 1 Hz, 44101 is not, and a channel count of
    // 1 against stereo fails.
    const std::vector<Case> cases{
        {"as promised", {44100, 2, 1.0, {}}, true},        {"0.05 s shorter", {44100, 2, 1.05, {}}, true},
        {"0.2 s shorter", {44100, 2, 1.2, {}}, false},     {"0.2 s longer", {44100, 2, 0.8, {}}, false},
        {"rate within 1 Hz", {44100.5, 2, 1.0, {}}, true}, {"rate 1 Hz off", {44101, 2, 1.0, {}}, false},
        {"other channels", {44100, 1, 1.0, {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Failure> failure;
        try {
            AudioExport::validate(candidate, c.expected);
        } catch (const Failure& thrown) {
            failure = thrown;
        }
        EXPECT_EQ(failure, c.passes ? std::nullopt : std::optional<Failure>(Failure::cannotConvert));
    }

    // A date is held only where the source states one.
    const auto dated = made("dated.m4a", noise(44100, 1) + "-ac 2 -c:a aac " + datedOption);
    // "lost" checks an undated candidate against a promised date; "none promised" passes a dated
    // file because no date is checked.
    const std::vector<std::tuple<const char*, Path, std::optional<std::uint64_t>, bool>> dates{
        {"kept", dated, recordedAt, true},
        {"lost", candidate, recordedAt, false},
        {"changed", dated, recordedAt + 60, false},
        {"none promised", dated, std::nullopt, true},
    };
    for (const auto& [name, path, date, passes] : dates) {
        SCOPED_TRACE(name);
        std::optional<Failure> failure;
        try {
            AudioExport::validate(path, {44100, 2, 1.0, date});
        } catch (const Failure& thrown) {
            failure = thrown;
        }
        EXPECT_EQ(failure, passes ? std::nullopt : std::optional<Failure>(Failure::cannotConvert));
    }

    // A movie of the same sound is no audio file; an M4A without frames decodes to nothing.
    const auto movie = made("movie.mp4", noise(44100, 1) + "-ac 2 -c:a aac");
    EXPECT_THROW(AudioExport::validate(movie, {44100, 2, 1.0, {}}), Failure);
    const auto empty = file("empty.m4a");
    {
        const auto asset = media::Asset::open(candidate);
        media::Writer writer(empty, media::FileType::m4a);
        auto input =
            std::make_shared<media::WriterInput>("soun", asset.tracks()[0].formatDescriptions().front());
        writer.addInput(input);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime(0, 1));
        input->markAsFinished();
        ASSERT_TRUE(writer.finishWriting());
    }
    try {
        // An expected duration of 0 means only the frame count can fail this candidate.
        AudioExport::validate(empty, {44100, 2, 0, {}});
        ADD_FAILURE() << "an empty candidate passed";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure, Failure::cannotConvert);
    }
}

}  // namespace
}  // namespace zorvane
