/*
 * Turns a decoded GIF raster into a single H.264 MP4 track. writeGIFToMP4 sets up the writer, and
 * the encoder's bit rate and expected frame rate come from the frame delays. It then hands
 * GIFMP4Work::run to the serial export queue, where each frame is turned from RGBA into
 * premultiplied BGRA rows. Those rows are converted to BT.709 limited-range 4:2:0 in one reused
 * picture, and the picture is appended at its cumulative time. Frames wait for the writer's
 * back-pressure. Any failure cancels the writing before it propagates.
 */
#include <algorithm>
#include <chrono>

#include "engine/video/export/video_export.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;
using platform::media::DecodedPicture;
using platform::media::PixelFormat;

// BT.709 in limited range, in 8-bit fixed point: luma 16 … 235, chroma 16 … 240.
inline std::uint8_t luma(int r, int g, int b) {
    // Worked example: white (255,255,255) gives (220·255+128)>>8 = 219, so luma is 235; black
    // gives 16.
    return static_cast<std::uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
}
inline std::uint8_t blueDifference(int r, int g, int b) {
    // The chroma coefficients sum to zero, so any grey pixel gives exactly 128 in both difference
    // planes.
    return static_cast<std::uint8_t>(128 + ((-26 * r - 86 * g + 112 * b + 128) >> 8));
}
inline std::uint8_t redDifference(int r, int g, int b) {
    return static_cast<std::uint8_t>(128 + ((112 * r - 102 * g - 10 * b + 128) >> 8));
}

// An 8-bit 4:2:0 picture of the canvas size whose planes every frame overwrites.
DecodedPicture makePicture(int width, int height) {
    DecodedPicture picture;
    picture.format = PixelFormat::yuv420Planar8;
    picture.width = width;
    picture.height = height;
    // Chroma sides round up, so a 5×3 canvas has 3×2 chroma samples.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    picture.strides = {width, chromaWidth, chromaWidth};
    picture.planes = {std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height)),
                      std::vector<std::uint8_t>(std::size_t(chromaWidth) * std::size_t(chromaHeight)),
                      std::vector<std::uint8_t>(std::size_t(chromaWidth) * std::size_t(chromaHeight))};
    picture.colour = platform::media::StreamColour{2, 2, 1, false};
    return picture;
}

// One frame's RGBA canvas into the picture, through BGRA two rows at a time.
void fillPicture(const std::vector<std::uint8_t>& rgba, int width, int height,
                 std::vector<std::uint8_t>& rows, DecodedPicture& picture) {
    const std::size_t rowBytes = std::size_t(width) * 4;
    auto* lumaPlane = picture.planes[0].data();
    auto* blue = picture.planes[1].data();
    auto* red = picture.planes[2].data();
    const int chromaWidth = picture.strides[1];
    for (int y = 0; y < height; y += 2) {
        // On an odd height the last pass handles a single row.
        const int pair = std::min(2, height - y);
        for (int k = 0; k < pair; ++k) {
            const auto* bgra = rows.data() + rowBytes * std::size_t(k);
            VideoExport::gifRowToBGRA(rgba.data() + rowBytes * std::size_t(y + k),
                                      rows.data() + rowBytes * std::size_t(k), width);
            auto* out = lumaPlane + std::size_t(width) * std::size_t(y + k);
            for (int x = 0; x < width; ++x) out[x] = luma(bgra[4 * x + 2], bgra[4 * x + 1], bgra[4 * x]);
        }
        const auto* top = rows.data();
        // With a single row, bottom aliases top, so that row's chroma is the average of that row
        // with itself.
        const auto* bottom = rows.data() + (pair == 2 ? rowBytes : 0);
        const std::size_t chromaRow = std::size_t(chromaWidth) * std::size_t(y / 2);
        for (int cx = 0; cx < chromaWidth; ++cx) {
            // On an odd width the last chroma sample reuses the last column, so x1 never reads
            // past the row.
            const int x0 = 2 * cx, x1 = std::min(2 * cx + 1, width - 1);
            int sum[3];
            for (int c = 0; c < 3; ++c)
                sum[c] = top[4 * x0 + c] + top[4 * x1 + c] + bottom[4 * x0 + c] + bottom[4 * x1 + c];
            // Channels in the BGRA rows are B, G, R at offsets 0, 1, 2. The four-sample sums are
            // averaged with +2 rounding, for example 10+10+11+11 = 42, giving (42+2)>>2 = 11.
            const int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, r = (sum[2] + 2) >> 2;
            blue[chromaRow + std::size_t(cx)] = blueDifference(r, g, b);
            red[chromaRow + std::size_t(cx)] = redDifference(r, g, b);
        }
    }
}

}  // namespace

void VideoExport::gifRowToBGRA(const std::uint8_t* rgba, std::uint8_t* bgra, int width) {
    for (int x = 0; x < width; ++x, rgba += 4, bgra += 4) {
        const unsigned alpha = rgba[3];
        if (alpha == 255) {
            bgra[0] = rgba[2];
            bgra[1] = rgba[1];
            bgra[2] = rgba[0];
        } else if (alpha == 0) {
            bgra[0] = bgra[1] = bgra[2] = 0;
        } else {
            // Partly transparent colours are multiplied by alpha over 255 with +127 added first.
            // For example, red 255 at alpha 128 gives (32640+127)/255 = 128.
            bgra[0] = static_cast<std::uint8_t>((rgba[2] * alpha + 127) / 255);
            bgra[1] = static_cast<std::uint8_t>((rgba[1] * alpha + 127) / 255);
            bgra[2] = static_cast<std::uint8_t>((rgba[0] * alpha + 127) / 255);
        }
        bgra[3] = 255;
    }
}

std::int64_t VideoExport::gifFrameTicks(int delayCentiseconds) {
    // Six ticks per centisecond at 600 ticks a second. A delay of 5 gives 30 ticks (0.05 s), and 0
    // or a negative delay gives 60 ticks (0.1 s).
    return delayCentiseconds <= 0 ? 60 : std::int64_t{delayCentiseconds} * 6;
}

VideoExport::GIFRates VideoExport::gifRates(int width, int height, const std::vector<int>& delays) {
    std::int64_t total = 0;
    for (const auto delay : delays) total += gifFrameTicks(delay);
    // A floor of 0.05 s keeps the frame-rate division finite when the delays add up to almost
    // nothing.
    const double seconds = std::max(static_cast<double>(total) / gifTimeScale, 0.05);
    // Example: 10 frames of 10 cs make 600 ticks, which is 1 s, giving 10 fps; the result is
    // clamped to the range 1…60.
    const double frameRate = std::min(std::max(static_cast<double>(delays.size()) / seconds, 1.0), 60.0);
    const double rate = static_cast<double>(std::int64_t{width} * std::int64_t{height}) * frameRate * 0.14;
    const auto truncated = static_cast<std::int64_t>(rate);
    // Example: 320×240 at 10 fps gives 107,520, which is raised to the 300,000 floor.
    return {frameRate, truncated <= 300'000 ? 300'000 : truncated};
}

void VideoExport::writeGIFToMP4(GIFRaster raster, const Path& destination) {
    std::vector<int> delays;
    delays.reserve(raster.frames.size());
    for (const auto& frame : raster.frames) delays.push_back(frame.delayCentiseconds);
    const auto rates = gifRates(raster.width, raster.height, delays);

    std::optional<media::Writer> writer;
    try {
        writer.emplace(destination, media::FileType::mp4);
    } catch (const std::exception&) {
        throw Failure(Failure::cannotConvert);
    }
    writer->setShouldOptimizeForNetworkUse(true);
    // The canvas checks run after the writer exists. Empty rasters and sides above the encoder's
    // largest side are unsupportedVariant rather than cannotConvert.
    if (raster.frames.empty() || raster.width < 1 || raster.height < 1 ||
        raster.width > VideoExport::largestEncodedSide || raster.height > VideoExport::largestEncodedSide) {
        throw Failure(Failure::unsupportedVariant);
    }
    media::VideoSettings settings;
    settings.codec = "avc1";
    settings.width = raster.width;
    settings.height = raster.height;
    settings.averageBitRate = rates.bitRate;
    settings.expectedFrameRate = rates.frameRate;
    // The pictures are made in BT.709 limited range, and the stream says so.
    settings.ycbcrMatrix = "ITU_R_709_2";
    settings.threads = platform::activeProcessorCount();
    auto input = std::make_shared<media::WriterInput>(std::move(settings));
    // An input the MP4 file type cannot take is treated as a GIF the encoder cannot handle, not as
    // a write error.
    if (!media::canApply(media::FileType::mp4, *input)) throw Failure(Failure::unsupportedVariant);
    input->setExpectsMediaDataInRealTime(false);
    if (!writer->canAddInput(*input)) throw Failure(Failure::cannotConvert);
    writer->addInput(input);

    // The raster is moved into the work, so the frames live only as long as the blocking job does.
    GIFMP4Work work{&*writer, std::move(input), std::move(raster),
                    std::make_shared<platform::TranscodeCancellation>(),
                    FileCompressionProgress::currentReporter()};
    // The calling task waits here while run executes on the serial export queue, and a stop of the
    // task is seen through the cancellation flag.
    performBlockingWork(work.cancellation, [&] { work.run(); });
}

void VideoExport::GIFMP4Work::run() {
    // Every call to fail cancels the writing before it throws, which is why the Failure catch
    // below simply rethrows.
    const auto fail = [&] {
        writer->cancelWriting();
        throw Failure(Failure::cannotConvert);
    };
    try {
        cancellation->throwIfStopped();
        if (!writer->startWriting()) fail();
        writer->startSession(MediaTime(0, gifTimeScale));
        media::FrameAdaptor adaptor(*input);
        auto picture = makePicture(raster.width, raster.height);
        // Scratch space for two BGRA rows, which is exactly what one pass of fillPicture converts.
        std::vector<std::uint8_t> rows(std::size_t(raster.width) * 8);
        std::int64_t time = 0;
        const auto count = raster.frames.size();
        for (std::size_t i = 0; i < count; ++i) {
            cancellation->throwIfStopped();
            // Back-pressure: the loop polls every 2 ms until the input takes more data. It still
            // honours a stop and gives up once the writer leaves the writing state.
            while (!input->isReadyForMoreMediaData()) {
                cancellation->throwIfStopped();
                if (writer->status() != media::Writer::Status::writing) fail();
                platform::sleepFor(std::chrono::milliseconds(2));
            }
            auto& frame = raster.frames[i];
            // A frame whose canvas is not width × height × 4 bytes cannot fill the picture and
            // fails the export.
            if (frame.pixels.size() != std::size_t(raster.width) * std::size_t(raster.height) * 4) fail();
            fillPicture(frame.pixels, raster.width, raster.height, rows, picture);
            // A written frame's canvas is not needed again.
            std::vector<std::uint8_t>().swap(frame.pixels);
            const auto duration = gifFrameTicks(frame.delayCentiseconds);
            // Each frame is stamped at the sum of the earlier frames' durations. For example,
            // delays of 10 and 20 cs start the frames at ticks 0 and 60.
            if (!adaptor.appendPicture(picture, MediaTime(time, gifTimeScale),
                                       MediaTime(duration, gifTimeScale)))
                fail();
            time += duration;
            // Progress counts frames written: the third of four frames reports 0.75.
            if (report && *report) {
                (*report)(FileCompressionProgress{FileCompressionProgress::Stage::encoding,
                                                  static_cast<double>(i + 1) / static_cast<double>(count)});
            }
        }
        input->markAsFinished();
        // The session ends at the total duration, so the last frame is shown for its own full
        // delay.
        writer->endSession(MediaTime(time, gifTimeScale));
    } catch (const Failure&) {
        throw;
    } catch (...) {
        // Cancellation and media-layer errors also cancel the writing before they propagate.
        writer->cancelWriting();
        throw;
    }
    // Runs outside the try, so a failure or stop while finishing is reported without a second
    // cancel.
    finishCopy(*writer, *cancellation);
}

}  // namespace zorvane
