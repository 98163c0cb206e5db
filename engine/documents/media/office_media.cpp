#include "engine/documents/media/office_media.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/core/image_opacity.h"
#include "engine/formats/video/video_format.h"
#include "engine/video/video_validation.h"
#include "engine/vocabulary/image_format.h"
#include "platform/crypto/digest.h"
#include "platform/fs/private_folder.h"
#include "platform/image/image_source.h"
#include "platform/runtime/recent_memo.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::span<const std::uint8_t>;
using platform::image::FrameProperties;
using platform::image::ImageSource;

// Kinds are told from at most this many leading bytes.
constexpr std::size_t kHeadLength = 1024;

[[noreturn]] void refuse() {
    throw OfficeMedia::Failure::invalidMedia();
}

Bytes head(Bytes bytes) {
    return bytes.first(std::min(bytes.size(), kHeadLength));
}

std::unique_ptr<ImageSource> openImage(Bytes bytes) {
    ImageSource::Options options;
    options.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
    auto source = ImageSource::createWithData(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), options);
    if (!source) refuse();
    return source;
}

bool sameColour(const FrameProperties& a, const FrameProperties& b) {
    if (a.colorSpace.model() != b.colorSpace.model()) return false;
    const auto* first = a.colorSpace.iccData();
    const auto* second = b.colorSpace.iccData();
    return (first == nullptr && second == nullptr) ||
           (first != nullptr && second != nullptr && *first == *second);
}

// A frame that cannot carry transparency is opaque without decoding it.
bool frameIsOpaque(ImageSource& source, const FrameProperties& properties, std::size_t index) {
    if (!properties.hasAlpha) return true;
    try {
        return ImageMemoryBudget::withFramePermit(source, index, [&] {
            const auto frame = source.decodeFrame(index);
            if (!frame || !frame->complete) refuse();
            return OfficeMedia::isOpaque(frame->image);
        });
    } catch (const ImageMemoryBudget::Failure&) {
        refuse();
    }
}

void compareImages(Bytes original, Bytes candidate) {
    const auto before = openImage(original);
    const auto after = openImage(candidate);
    const std::size_t count = before->count();
    if (count < 1 || after->count() != count) refuse();
    if (!auxiliaryImageDataMatches(*before, *after)) refuse();
    for (std::size_t index = 0; index < count; ++index) {
        platform::checkCancellation();
        const auto a = before->properties(index);
        const auto b = after->properties(index);
        if (!a || !b || a->pixelWidth != b->pixelWidth || a->pixelHeight != b->pixelHeight) refuse();
        if (!sameColour(*a, *b) || a->orientation.value_or(1) != b->orientation.value_or(1)) refuse();
        if (frameIsOpaque(*before, *a, index) != frameIsOpaque(*after, *b, index)) refuse();
    }
}

void compareVideos(Bytes original, Bytes candidate) {
    const auto container = VideoFormat::detect(head(original));
    if (!container || VideoFormat::detect(head(candidate)) != container) refuse();
    const auto folder = platform::fs::PrivateFolder::temporary("brimvaler-media-");
    const std::string extension(container->rawValue());
    const auto before = folder.createFile("before." + extension, original);
    const auto after = folder.createFile("after." + extension, candidate);
    const auto described = VideoInspector::inspect(before);
    if (described.changeExplanation(VideoInspector::inspect(after))) refuse();
}

// The pairs of members, by the SHA-256 of each side, that passed the comparison in this process.
// Passing depends on the two byte strings alone (a refusal may come from the memory budget, so
// only passes are kept): a document's media jobs and the check of the finished document compare
// the same pairs, and the second need not decode them again. Bounded; the oldest go first.
struct PassedPairs {
    using Key = std::pair<platform::crypto::Sha256::Digest, platform::crypto::Sha256::Digest>;

    static platform::RecentMemo<Key>& shared() {
        static platform::RecentMemo<Key> pairs(4096);
        return pairs;
    }
};

}  // namespace

void OfficeMedia::compareMedia(Bytes original, Bytes candidate) {
    const PassedPairs::Key key{platform::crypto::Sha256::of(original),
                               platform::crypto::Sha256::of(candidate)};
    if (PassedPairs::shared().contains(key)) return;
    if (const auto format = ImageFormat::detect(head(original))) {
        if (ImageFormat::detect(head(candidate)) != format) refuse();
        compareImages(original, candidate);
    } else {
        compareVideos(original, candidate);
    }
    PassedPairs::shared().insert(key);
}

bool OfficeMedia::isOpaque(const platform::image::Image& image) {
    if (!ImageOpacity::drawable(image)) throw Failure::invalidMedia();
    return ImageOpacity::isOpaque(image);
}

}  // namespace zorvane
