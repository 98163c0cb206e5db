/*
 * Converts a parsed Matroska source into an MP4 file through a media::Writer. Video is either
 * passed through in its own compressed format or decoded frame by frame and re-encoded as AVC.
 * Audio tracks are passed through, or made into AAC inputs fed with decoded Opus or wrapped PCM,
 * and carried subtitle tracks become timed text. transcode parses the container, collects the
 * video and audio packets, shifts all times so none is negative, adds every input and starts
 * writing. It appends all subtitle cues first, then interleaves video and audio packets by
 * earliest timestamp among the inputs ready for data. The latest end time seen closes the session,
 * and resumeAfterWriting checks cancellation and completion before the expected sizes and counts
 * are returned.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "engine/media/writer.h"
#include "engine/video/matroska/matroska_export.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Failure = CompressionError::ExportFailure;
using AudioCase = MatroskaExport::AudioMode::Case;

// Checked sum of nanosecond times: an overflow throws unreadable instead of wrapping, so a corrupt
// timestamp cannot turn into a wrapped or negative output time.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw Failure(Failure::unreadable);
    return sum;
}

// Nanoseconds as microseconds, the time scale every time is handed over in.
MediaTime micro(std::int64_t nanos) {
    // Integer division truncates toward zero: 1,999 ns becomes 1 µs and -1,500 ns becomes -1 µs,
    // so precision below a microsecond is dropped.
    return MediaTime(nanos / 1000, 1'000'000);
}

// The container stores a default duration unsigned; anything above the int64 maximum cannot be a
// signed nanosecond count and is rejected rather than cast into a negative value.
std::int64_t durationNanos(std::uint64_t defaultDuration) {
    if (defaultDuration > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Failure(Failure::unreadable);
    return static_cast<std::int64_t>(defaultDuration);
}

// Lets the unique_ptr free a codec handle through the library's destroy call, so a throw anywhere
// after creation in transcode still releases the decoder.
struct CodecDeleter {
    void operator()(brimvaler_codec* codec) const { brimvaler_codec_destroy(codec); }
};
using CodecContext = std::unique_ptr<brimvaler_codec, CodecDeleter>;

// Per-track audio state: info points into container.audioTracks, so the container must outlive it;
// input is chosen by mode once the writer exists, and opus is set only for Opus tracks.
struct AudioTrack {
    const MatroskaExport::TrackInfo* info = nullptr;
    MatroskaExport::AudioMode mode;
    std::shared_ptr<media::WriterInput> input;
    std::optional<MatroskaExport::OpusDecoder> opus;
};

// The AAC encoding input of a re-encoded track: 80,000 bit/s a channel at the track's own rate.
std::shared_ptr<media::WriterInput> aacInput(double sampleRate, std::uint32_t channels) {
    // Example: 2 channels give 160,000 bit/s and 1 channel gives 80,000 bit/s.
    const media::AudioSettings settings{sampleRate, static_cast<int>(channels),
                                        static_cast<std::int64_t>(channels) * 80'000};
    // More than two channels, or settings the MP4 writer cannot apply, are rejected as
    // unsupportedVariant before any input is made.
    if (channels > 2 || !media::canApply(media::FileType::mp4, settings))
        throw Failure(Failure::unsupportedVariant);
    return std::make_shared<media::WriterInput>(settings);
}

// Settings shared by every input kind: samples come from a file, not a live capture, and the
// enabled flag and language are copied from the source track.
void configure(media::WriterInput& input, const MatroskaExport::TrackInfo& track) {
    input.setExpectsMediaDataInRealTime(false);
    input.setMarksOutputTrackAsEnabled(track.enabled);
    input.setLanguageCode(track.language);
}

void add(media::Writer& writer, const std::shared_ptr<media::WriterInput>& input) {
    // An input the writer refuses is reported as cannotConvert.
    if (!writer.canAddInput(*input)) throw Failure(Failure::cannotConvert);
    writer.addInput(input);
}

// Reports encoding progress as the fraction of collected packets handed on, at most once per two
// percent, capped at 0.99 so this stage never reports itself complete.
class Progress {
public:
    Progress(const FileCompressionProgress::ReporterRef& reporter, std::size_t total)
        : reporter_(reporter), total_(total) {}
    void step() {
        ++processed_;
        const double fraction = static_cast<double>(processed_) / static_cast<double>(total_);
        // last_ starts at -1, so the first step always reports; with 1,000 packets later reports
        // come roughly every 20 steps, and the step reaching total always reports.
        if (processed_ == total_ || fraction - last_ >= 0.02) {
            if (reporter_ && *reporter_) {
                (*reporter_)(FileCompressionProgress{FileCompressionProgress::Stage::encoding,
                                                     std::min(fraction, 0.99)});
            }
            last_ = fraction;
        }
    }

private:
    // Held by reference: the reporter given to transcode must outlive this object, which lives on
    // transcode's stack.
    const FileCompressionProgress::ReporterRef& reporter_;
    std::size_t total_;
    std::size_t processed_ = 0;
    double last_ = -1;
};

}  // namespace

// The main loop runs until this is false and video is finished.
bool MatroskaExport::hasUnfinishedAudio(const std::vector<AudioCursor>& cursors) {
    return std::any_of(cursors.begin(), cursors.end(), [](const AudioCursor& c) { return !c.finished; });
}

// Runs after finishWriting: a cancellation requested during the final write wins over any result,
// and an incomplete writer becomes cannotConvert; only then is expected returned.
MatroskaExport::ExpectedOutput MatroskaExport::resumeAfterWriting(
    const platform::TranscodeCancellation& cancellation, bool writerCompleted, ExpectedOutput expected) {
    cancellation.throwIfStopped();
    if (!writerCompleted) throw Failure(Failure::cannotConvert);
    return expected;
}

MatroskaExport::ExpectedOutput MatroskaExport::transcode(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const platform::TranscodeCancellation& cancellation,
    const FileCompressionProgress::ReporterRef& reporter) {
    // The container owns the bytes that container.bytes reads later and the track infos that
    // AudioTrack points at, so it lives for the whole call.
    const auto container = parseContainer(source);
    const auto& video = container.video;
    const auto route = videoFormatDescription(video);
    std::vector<AudioTrack> audio;
    for (const auto& track : container.audioTracks)
        audio.push_back({&track, audioMode(track), nullptr, std::nullopt});
    const auto subtitleTracks = subtitles(container);

    // Only video and audio packets are collected; subtitle cues come from subtitles() instead.
    std::set<std::uint64_t> wanted{video.number};
    for (const auto& track : container.audioTracks) wanted.insert(track.number);
    const auto frames = collectPackets(wanted, container);
    std::vector<Packet> videoFrames;
    for (const auto& frame : frames) {
        if (frame.trackNumber == video.number) videoFrames.push_back(frame);
    }
    if (videoFrames.empty()) throw Failure(Failure::unreadable);
    // One decode time per entry of videoFrames, in the same order, indexed by nextVideo in the
    // loop below.
    const auto decodeTimes = decodeTimestamps(videoFrames);

    // Decode times are included because reordered frames can be decoded before their presentation
    // time, and a negative decode time also needs the shift.
    std::int64_t earliest = *std::min_element(decodeTimes.begin(), decodeTimes.end());
    for (const auto& frame : frames) earliest = std::min(earliest, frame.timestampNanos);
    for (const auto& carried : subtitleTracks.carried) {
        for (const auto& cue : carried.cues) earliest = std::min(earliest, cue.timestampNanos);
    }
    // INT64_MIN has no positive counterpart, so -earliest below would overflow.
    if (earliest == std::numeric_limits<std::int64_t>::min()) throw Failure(Failure::unreadable);
    // Example: earliest -40,000,000 ns gives shift 40,000,000 and sessionStart 0, moving every
    // time 40 ms later; earliest 5,000,000 gives shift 0 and a session starting at 5 ms with times
    // unchanged.
    const std::int64_t shift = earliest < 0 ? -earliest : 0;
    const std::int64_t sessionStart = earliest < 0 ? 0 : earliest;

    std::optional<media::Writer> writer;
    try {
        // Any exception while opening the output becomes cannotConvert.
        writer.emplace(output, media::FileType::mp4);
    } catch (const std::exception&) {
        throw Failure(Failure::cannotConvert);
    }
    writer->setShouldOptimizeForNetworkUse(true);
    // The recording date, from 2001 as Matroska counts to 1904 as the movie header does.
    if (container.dateUTC) {
        // 97 years of 365 days plus 25 leap days make 35,430 days, and 35,430 × 86,400 s =
        // 3,061,152,000 s.
        constexpr std::int64_t from1904To2001 = 3'061'152'000;
        // dateUTC is in nanoseconds and the division truncates toward zero; a date of 0 (the start
        // of 2001) becomes 3,061,152,000, and dates at or before 1904 give no positive value and
        // are skipped.
        const std::int64_t seconds = *container.dateUTC / 1'000'000'000 + from1904To2001;
        if (seconds > 0)
            writer->setCreationTime(static_cast<std::uint64_t>(seconds), static_cast<std::uint64_t>(seconds));
    }

    std::shared_ptr<media::WriterInput> videoInput;
    std::optional<media::FrameAdaptor> adaptor;
    // Only the decode route re-encodes; any other route hands the compressed frames on with the
    // source's format description.
    if (route.kind == VideoRoute::Case::decode) {
        const double rate = estimateFrameRate(video, videoFrames);
        // About 0.12 bits per pixel per frame: 1920×1080 at 30 fps gives 7,464,960 bit/s, while
        // 320×240 at 25 fps gives 230,400 and is raised to the 500,000 floor below.
        const double bits =
            static_cast<double>(video.width) * static_cast<double>(video.height) * rate * 0.12;
        media::VideoSettings settings;
        settings.codec = "avc1";
        settings.width = static_cast<int>(video.width);
        settings.height = static_cast<int>(video.height);
        settings.averageBitRate = std::max<std::int64_t>(static_cast<std::int64_t>(bits), 500'000);
        settings.expectedFrameRate = rate;
        settings.threads = platform::activeProcessorCount();
        // The decoded frames keep the colour the source states; unstated, players guess by size.
        settings.colorPrimaries =
            media::colourPrimariesName(static_cast<int>(std::min<std::uint64_t>(video.primaries, 255)));
        settings.transferFunction =
            media::transferFunctionName(static_cast<int>(std::min<std::uint64_t>(video.transfer, 255)));
        settings.ycbcrMatrix =
            media::matrixName(static_cast<int>(std::min<std::uint64_t>(video.matrix, 255)));
        // Range 2 is full range in Matroska; every other value, unset included, leaves limited
        // range.
        settings.fullRange = video.range == 2;
        settings.pixelAspect = pixelAspect(video);
        videoInput = std::make_shared<media::WriterInput>(settings);
        // The adaptor exists only on the decode route; the passthrough branch below leaves it
        // empty and the loop never uses it there.
        adaptor.emplace(*videoInput);
    } else {
        videoInput = std::make_shared<media::WriterInput>("vide", route.description);
    }
    configure(*videoInput, video);
    const auto shown = displaySize(video);
    // The display size can differ from the coded size; it is also what the returned output
    // reports.
    videoInput->setNaturalSize(shown);
    add(*writer, videoInput);

    // Every input is added here, before startWriting below.
    for (auto& track : audio) {
        const auto& info = *track.info;
        switch (track.mode.kind) {
            case AudioCase::opus:
                // Opus decodes at 48 kHz, so the AAC input takes that rate rather than the track's
                // stated one.
                track.opus.emplace(track.mode.channels);
                track.input = aacInput(48000, track.mode.channels);
                break;
            case AudioCase::pcm:
                track.input = aacInput(track.mode.asbd.sampleRate, track.mode.asbd.channelsPerFrame);
                break;
            case AudioCase::passthrough:
                // Passthrough audio keeps its compressed packets under the mode's format
                // description.
                track.input = std::make_shared<media::WriterInput>("soun", track.mode.description);
                break;
        }
        configure(*track.input, info);
        add(*writer, track.input);
    }

    std::vector<std::shared_ptr<media::WriterInput>> subtitleInputs;
    for (const auto& carried : subtitleTracks.carried) {
        auto input = std::make_shared<media::WriterInput>("sbtl", carried.description);
        // A time scale of 1,000 per second gives cue times millisecond precision.
        input->setMediaTimeScale(1000);
        configure(*input, *carried.track);
        add(*writer, input);
        subtitleInputs.push_back(std::move(input));
    }

    CodecContext codec;
    if (route.kind == VideoRoute::Case::decode) {
        // The decoder is created with the track's coded size, which the loop later checks each
        // decoded picture against.
        codec.reset(brimvaler_codec_create(route.codecKind, static_cast<std::uint32_t>(video.width),
                                           static_cast<std::uint32_t>(video.height), 1, 0, 1, 1000, 31));
        if (!codec) throw Failure(Failure::cannotConvert);
        // A non-empty AV1 prefix is handed to the decoder before any frame; a non-zero answer is
        // cannotConvert.
        if (route.av1Prefix && !route.av1Prefix->empty() &&
            brimvaler_codec_set_av1_prefix(codec.get(), route.av1Prefix->data(), route.av1Prefix->size()) !=
                0) {
            throw Failure(Failure::cannotConvert);
        }
    }

    if (!writer->startWriting()) throw Failure(Failure::cannotConvert);
    // sessionStart is 0 after a negative shift, otherwise the earliest time in the source.
    writer->startSession(micro(sessionStart));
    std::int64_t timelineEnd = sessionStart;

    // Timed text shows one sample at a time until the next: an empty sample fills each gap.
    for (std::size_t i = 0; i < subtitleInputs.size(); ++i) {
        const auto& input = subtitleInputs[i];
        const auto& description = subtitleTracks.carried[i].description;
        const auto& track = *subtitleTracks.carried[i].track;
        // shown is where the last appended cue ended, starting at the session start.
        std::int64_t shown = sessionStart;
        for (const auto& cue : subtitleTracks.carried[i].cues) {
            cancellation.throwIfStopped();
            const auto start = add(cue.timestampNanos, shift);
            // A cue without its own duration takes the track's default; when that is 0 too, length
            // is 0 and the cue is appended with an invalid duration.
            const auto length =
                cue.durationNanos > 0 ? cue.durationNanos : durationNanos(track.defaultDuration);
            // Example: with the previous cue ending at 2 s and the next starting at 5 s, an empty
            // sample from 2 s lasting 3 s is appended first; an overlapping cue (start not after
            // shown) gets no filler.
            if (start > shown && !input->appendSample(makeTextSampleBuffer({}, description, micro(shown),
                                                                           micro(start - shown))))
                throw Failure(Failure::cannotConvert);
            const auto end = length > 0 ? add(start, length) : start;
            if (!input->appendSample(makeTextSampleBuffer(cue.text, description, micro(start),
                                                          length > 0 ? micro(length) : MediaTime::invalid(),
                                                          cue.styles)))
                throw Failure(Failure::cannotConvert);
            // max keeps shown from moving back when a short cue ends before a longer earlier one.
            shown = std::max(shown, end);
        }
        // Every subtitle input is finished before any audio or video is appended.
        input->markAsFinished();
    }

    // Each cursor lists one audio track's packets as pointers into frames, in collectPackets
    // order, so frames must not change while the cursors are in use.
    std::vector<AudioCursor> cursors(audio.size());
    for (const auto& frame : frames) {
        for (std::size_t i = 0; i < audio.size(); ++i) {
            if (frame.trackNumber == audio[i].info->number) cursors[i].frames.push_back(&frame);
        }
    }
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // A track without packets is finished at once, so the loop never reads
        // cursor.frames[cursor.next] on an empty list.
        if (cursors[i].frames.empty()) {
            cursors[i].finished = true;
            audio[i].input->markAsFinished();
        }
    }

    // Checked once up front, even if every video frame states its own duration.
    const auto defaultDuration = durationNanos(video.defaultDuration);
    std::size_t nextVideo = 0;
    bool videoFinished = false;
    Progress progress(reporter, frames.size());
    // Each turn hands one packet to whichever ready input has the earliest next timestamp, so
    // tracks reach the writer in time order as far as readiness allows.
    while (!videoFinished || hasUnfinishedAudio(cursors)) {
        cancellation.throwIfStopped();
        std::optional<std::size_t> audioChoice;
        bool videoChosen = false;
        std::int64_t bound = std::numeric_limits<std::int64_t>::max();
        if (!videoFinished && videoInput->isReadyForMoreMediaData()) {
            videoChosen = true;
            // Video competes by presentation time, not by decode time.
            bound = videoFrames[nextVideo].timestampNanos;
        }
        for (std::size_t i = 0; i < cursors.size(); ++i) {
            const auto& cursor = cursors[i];
            if (cursor.finished || !audio[i].input->isReadyForMoreMediaData()) continue;
            // Strictly less: on equal timestamps video wins over audio, and a lower-indexed audio
            // track over a higher one.
            if (cursor.frames[cursor.next]->timestampNanos < bound) {
                bound = cursor.frames[cursor.next]->timestampNanos;
                audioChoice = i;
                videoChosen = false;
            }
        }
        // No input is ready: a writer that has left the writing state will never become ready, so
        // that fails; otherwise the loop waits 2 ms and looks again.
        if (!videoChosen && !audioChoice) {
            if (writer->status() != media::Writer::Status::writing) throw Failure(Failure::cannotConvert);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }

        if (videoChosen) {
            const auto& frame = videoFrames[nextVideo];
            const auto decodeTime = add(decodeTimes[nextVideo], shift);
            const auto presentation = add(frame.timestampNanos, shift);
            const auto duration = frame.durationNanos > 0 ? frame.durationNanos : defaultDuration;
            // Every frame extends the timeline by at least 1 ms, so a frame at 10 s with no
            // duration still ends the session no earlier than 10.001 s.
            timelineEnd =
                std::max(timelineEnd, add(presentation, std::max<std::int64_t>(duration, 1'000'000)));
            const auto bytes = container.bytes(frame.range);
            // A duration of 0, with none stated and no default, is passed as invalid rather than
            // as zero length.
            const auto length = duration != 0 ? micro(duration) : MediaTime::invalid();
            if (route.kind == VideoRoute::Case::passthrough) {
                const auto sample =
                    makeVideoSampleBuffer(bytes, route.description,
                                          {length, micro(presentation), micro(decodeTime)}, frame.keyframe);
                if (!videoInput->appendSample(sample)) throw Failure(Failure::cannotConvert);
            } else {
                brimvaler_planes planes{};
                const int answer =
                    brimvaler_codec_decode_planes(codec.get(), bytes.data(), bytes.size(), &planes);
                // The encoder was configured with the track's size, so a decoded picture of
                // another size is unsupportedVariant.
                if (answer == 0 && (planes.width != static_cast<std::uint64_t>(video.width) ||
                                    planes.height != static_cast<std::uint64_t>(video.height))) {
                    throw Failure(Failure::unsupportedVariant);
                }
                // Answer 0 appends the picture, 2 is rejected according to bit depth, 3 appends
                // nothing and moves on, and any other value is cannotConvert.
                if (answer == 0) {
                    if (!adaptor->appendPicture(makePixelBuffer(planes, adaptor->framePool()),
                                                micro(presentation), length))
                        throw Failure(Failure::cannotConvert);
                } else if (answer == 2) {
                    // Pictures of 9 or more bits are reported as highDynamicRange, lower depths as
                    // unsupportedVariant.
                    throw Failure(planes.bit_depth >= 9 ? Failure::highDynamicRange
                                                        : Failure::unsupportedVariant);
                } else if (answer != 3) {
                    throw Failure(Failure::cannotConvert);
                }
            }
            // After the last frame the input is finished, so the writer expects no more video
            // samples.
            if (++nextVideo == videoFrames.size()) {
                videoInput->markAsFinished();
                videoFinished = true;
            }
        } else {
            auto& track = audio[*audioChoice];
            auto& cursor = cursors[*audioChoice];
            const auto& frame = *cursor.frames[cursor.next];
            const auto presentation = add(frame.timestampNanos, shift);
            const auto bytes = container.bytes(frame.range);
            // An empty packet appends nothing but still advances its cursor and the progress.
            if (!bytes.empty()) {
                switch (track.mode.kind) {
                    case AudioCase::opus:
                        // decode may return no sample for a packet; then nothing is appended and
                        // the timeline is left as it is.
                        if (auto sample = track.opus->decode(bytes, micro(presentation))) {
                            const auto seconds = sample->duration.seconds();
                            if (std::isfinite(seconds)) {
                                const double nanos = seconds * 1e9;
                                // Values at or above about 9.2e18 ns, and an infinite product, are
                                // rejected before the cast to int64, whose range ends near
                                // 9.22e18.
                                if (!(nanos < 9.2e18)) throw Failure(Failure::unreadable);
                                timelineEnd = std::max(timelineEnd,
                                                       add(presentation, static_cast<std::int64_t>(nanos)));
                            }
                            if (!track.input->appendSample(*sample)) throw Failure(Failure::cannotConvert);
                        }
                        break;
                    case AudioCase::pcm: {
                        const auto& asbd = track.mode.asbd;
                        // A zero frame size would divide by zero, and a packet that is not a whole
                        // number of frames is unreadable. Example: 4 bytes per frame and 4,096
                        // bytes give 1,024 frames, which at 48,000 Hz last 21,333,333 ns.
                        if (asbd.bytesPerFrame == 0 || bytes.size() % asbd.bytesPerFrame != 0)
                            throw Failure(Failure::unreadable);
                        const auto count = static_cast<std::int64_t>(bytes.size() / asbd.bytesPerFrame);
                        const auto sample = makePCMSampleBuffer(bytes, asbd, count, micro(presentation));
                        const double nanos = static_cast<double>(count) / asbd.sampleRate * 1e9;
                        if (!(nanos < 9.2e18)) throw Failure(Failure::unreadable);
                        timelineEnd =
                            std::max(timelineEnd, add(presentation, static_cast<std::int64_t>(nanos)));
                        if (!track.input->appendSample(sample)) throw Failure(Failure::cannotConvert);
                        break;
                    }
                    case AudioCase::passthrough: {
                        const auto duration = frame.durationNanos > 0
                                                  ? frame.durationNanos
                                                  : durationNanos(track.info->defaultDuration);
                        // At least the time of 1,024 samples: at 44,100 Hz that is 23,219,954 ns;
                        // a rate below 1 is treated as 1 so the division stays finite.
                        const auto frameTime =
                            static_cast<std::int64_t>(1024.0 / std::max(track.info->sampleRate, 1.0) * 1e9);
                        timelineEnd = std::max(timelineEnd, add(presentation, std::max(frameTime, duration)));
                        const auto sample =
                            makeAudioSampleBuffer(bytes, track.mode.description, micro(presentation));
                        if (!track.input->appendSample(sample)) throw Failure(Failure::cannotConvert);
                        break;
                    }
                }
            }
            // The cursor advances whether or not anything was appended.
            if (++cursor.next == cursor.frames.size()) {
                track.input->markAsFinished();
                cursor.finished = true;
            }
        }
        // One step per packet in frames, the total Progress was given, so the last video or audio
        // packet reports the final fraction.
        progress.step();
    }

    // timelineEnd is at least sessionStart and otherwise the latest end of any appended video or
    // audio sample.
    writer->endSession(micro(timelineEnd));
    // Completion needs both finishWriting to succeed and the writer to report completed status.
    const bool completed = writer->finishWriting() && writer->status() == media::Writer::Status::completed;
    // Returns the rounded display size, the number of audio tracks, the number of carried subtitle
    // tracks and the count of those left out.
    return resumeAfterWriting(
        cancellation, completed,
        {static_cast<std::int64_t>(std::llround(shown.width)),
         static_cast<std::int64_t>(std::llround(shown.height)),
         static_cast<std::int64_t>(container.audioTracks.size()),
         static_cast<std::int64_t>(subtitleTracks.carried.size()), subtitleTracks.leftOut});
}

}  // namespace zorvane
