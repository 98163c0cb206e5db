/*
 * Compares video descriptors in two ways. Exact equality matches texts as canonically equivalent
 * Unicode. changeExplanation walks a fixed sequence of checks from the original to a candidate and
 * returns the phrase of the first one that fails. The change rules add tolerances derived from the
 * lower frame rate and the original's duration, let values the original leaves unstated bind
 * nothing, and compare chapters and track semantics by position using those tolerances.
 */
#include "engine/formats/video/video_descriptor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "platform/text/canonical_form.h"

namespace zorvane {
namespace {

bool sameText(const std::string& a, const std::string& b) {
    // Byte equality is tried first. Only when it fails are both sides composed canonically, so a
    // precomposed é matches e followed by a combining accent.
    return a == b || platform::text::canonicalComposition(a) == platform::text::canonicalComposition(b);
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // An absent text matches only another absent text; an empty string counts as present.
    if (!a || !b) return !a && !b;
    return sameText(*a, *b);
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // The four-iterator form also fails when the lists differ in length, so an extra or missing
    // entry counts as a difference.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return sameText(x, y); });
}

// Written so that a NaN on either side is out of tolerance.
bool within(double a, double b, double tolerance) {
    return std::fabs(a - b) <= tolerance;
}

// The original's stated colour value binds the candidate; an unstated one accepts anything.
bool colourKept(const std::optional<std::string>& original, const std::optional<std::string>& candidate) {
    return !original || (candidate && sameText(*original, *candidate));
}

bool isHEVC(std::uint32_t codec) {
    return codec == fourCharCode("hvc1") || codec == fourCharCode("hev1");
}

// "%.3f" in the C locale, whatever locale the process has chosen.
std::string threeDecimals(double value) {
    char text[400];
    // to_chars ignores the locale, so the decimal point is always a dot. 400 characters hold the
    // fixed form of any finite double. A NaN prints as nan, which becomes "nans" once the caller
    // appends its unit.
    const auto end = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed, 3).ptr;
    return std::string(text, end);
}

bool chaptersAgree(const VideoDescriptor::Chapter& o, const VideoDescriptor::Chapter& c) {
    // A chapter may move by at most a millisecond in start or length, and its locale and metadata
    // must match as text.
    constexpr double kChapterTolerance = 0.001;
    return sameText(o.locale, c.locale) && sameTexts(o.metadata, c.metadata) &&
           within(o.start, c.start, kChapterTolerance) && within(o.duration, c.duration, kChapterTolerance);
}

bool tracksAgree(const VideoDescriptor::TrackSemantics& o, const VideoDescriptor::TrackSemantics& c,
                 double timingSlack, double durationTolerance) {
    // Starts are held to the one-frame slack, while lengths get the wider whole-file duration
    // tolerance.
    return sameText(o.mediaType, c.mediaType) && sameText(o.language, c.language) &&
           sameText(o.extendedLanguage, c.extendedLanguage) && sameTexts(o.metadata, c.metadata) &&
           o.volume == c.volume && o.enabled == c.enabled && sameTexts(o.associations, c.associations) &&
           within(o.start, c.start, timingSlack) && within(o.duration, c.duration, durationTolerance);
}

template <class T, class Agree>
bool agreeByPosition(const std::vector<T>& a, const std::vector<T>& b, Agree agree) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), agree);
}

}  // namespace

bool operator==(const VideoDescriptor::Chapter& a, const VideoDescriptor::Chapter& b) {
    return sameText(a.locale, b.locale) && a.start == b.start && a.duration == b.duration &&
           sameTexts(a.metadata, b.metadata);
}

bool operator==(const VideoDescriptor::TrackSemantics& a, const VideoDescriptor::TrackSemantics& b) {
    return sameText(a.mediaType, b.mediaType) && sameText(a.language, b.language) &&
           sameText(a.extendedLanguage, b.extendedLanguage) && sameTexts(a.metadata, b.metadata) &&
           a.volume == b.volume && a.enabled == b.enabled && sameTexts(a.associations, b.associations) &&
           a.start == b.start && a.duration == b.duration;
}

bool operator==(const VideoDescriptor& a, const VideoDescriptor& b) {
    return a.duration == b.duration && a.naturalSize == b.naturalSize && a.codedSize == b.codedSize &&
           a.pixelAspect == b.pixelAspect && a.creationTime == b.creationTime && a.transform == b.transform &&
           a.videoTracks == b.videoTracks && a.audioTracks == b.audioTracks &&
           a.otherTracks == b.otherTracks && a.frameRate == b.frameRate &&
           a.isHighDynamicRange == b.isHighDynamicRange && a.isDolbyVision == b.isDolbyVision &&
           a.isStereoMultiview == b.isStereoMultiview && sameText(a.colorPrimaries, b.colorPrimaries) &&
           sameText(a.transferFunction, b.transferFunction) && sameText(a.ycbcrMatrix, b.ycbcrMatrix) &&
           a.codec == b.codec && a.chapters == b.chapters && sameTexts(a.metadata, b.metadata) &&
           a.trackSemantics == b.trackSemantics && a.trackGroups == b.trackGroups && a.webM == b.webM &&
           a.nativeMP4 == b.nativeMP4;
}

std::optional<std::string> VideoDescriptor::changeExplanation(const VideoDescriptor& candidate) const {
    const VideoDescriptor& original = *this;

    const float lowestRate = std::min(original.frameRate, candidate.frameRate);
    // The slack is one frame of the slower rate plus a millisecond: 30 fps gives 1/30 + 0.001 ≈
    // 0.0343 s. A zero, negative or NaN lowest rate falls back to 0.05 s.
    const double timingSlack = lowestRate > 0 ? 1.0 / static_cast<double>(lowestRate) + 0.001 : 0.05;
    const double originalSeconds = original.duration.seconds();
    // The tolerance is a tenth of the original's length, capped at 0.5 s but never below the
    // slack. A 2 s clip gives 0.2 s, a 60 s clip gives 0.5 s, and 0.1 s at 10 fps gives 0.101 s.
    const double durationTolerance = std::max(timingSlack, std::min(0.1 * originalSeconds, 0.5));

    const double durationChange = std::fabs(originalSeconds - candidate.duration.seconds());
    // The test is negated so that a NaN difference, from a non-numeric time on either side, fails
    // instead of passing.
    if (!(durationChange <= durationTolerance)) {
        return "duration changed by " + threeDecimals(durationChange) + "s";
    }
    // A stored size the original's entry does not state (0) binds nothing.
    const bool codedStated = original.codedSize.width > 0 && original.codedSize.height > 0;
    if (!(original.naturalSize == candidate.naturalSize) ||
        (codedStated && !(original.codedSize == candidate.codedSize)))
        return "frame size changed";
    // Square pixels may be stated or not; any other shape must be stated alike.
    const std::pair<std::uint32_t, std::uint32_t> square{1, 1};
    // An absent aspect is read as 1:1, so square pixels stated on one side only pass, while 6:5
    // against an absent aspect fails.
    if (original.pixelAspect.value_or(square) != candidate.pixelAspect.value_or(square))
        return "pixel aspect ratio changed";
    // The checks run in this order and return at the first failure, so when several things changed
    // only the earliest one is named.
    if (!(original.nativeMP4 == candidate.nativeMP4)) return "MP4 media, timing, depth or metadata changed";
    if (!(original.webM == candidate.webM))
        return "WebM metadata, sound, transparency or frame timing changed";
    if (original.isHighDynamicRange != candidate.isHighDynamicRange) {
        return original.isHighDynamicRange ? "HDR was flattened to SDR" : "SDR was marked as HDR";
    }
    // Transfer is checked before primaries and matrix, so a candidate that drops all three reports
    // the transfer function.
    if (!colourKept(original.transferFunction, candidate.transferFunction)) {
        return "colour transfer function changed";
    }
    if (!colourKept(original.colorPrimaries, candidate.colorPrimaries)) return "colour primaries changed";
    if (!colourKept(original.ycbcrMatrix, candidate.ycbcrMatrix)) return "colour matrix changed";
    if (original.isStereoMultiview != candidate.isStereoMultiview) {
        return original.isStereoMultiview ? "the second eye was lost" : "a second eye appeared from nowhere";
    }
    if (original.isDolbyVision != candidate.isDolbyVision) {
        return original.isDolbyVision ? "Dolby Vision metadata was lost"
                                      : "Dolby Vision appeared from nowhere";
    }
    if (!(original.transform == candidate.transform)) return "rotation changed";
    if (original.videoTracks != candidate.videoTracks) return "video track count changed";
    // A track more is as unacceptable as a track less.
    if (original.audioTracks != candidate.audioTracks) return "audio track was lost";
    if (original.otherTracks != candidate.otherTracks) return "subtitle or metadata track was lost";
    // hvc1 and hev1 count as one codec, so switching between them passes; any other change of code
    // fails.
    if (original.codec != candidate.codec && !(isHEVC(original.codec) && isHEVC(candidate.codec))) {
        return "video codec changed";
    }
    // The count is checked before the contents so that a dropped chapter reads as lost rather than
    // as changed timing.
    if (original.chapters.size() != candidate.chapters.size()) return "chapters were lost";
    // Matching is by position, so reordered chapters fail even when each chapter is unchanged.
    if (!agreeByPosition(original.chapters, candidate.chapters, chaptersAgree)) {
        return "chapter titles or timing changed";
    }
    if (!sameTexts(original.metadata, candidate.metadata)) return "container metadata changed";
    // The date binds only when the original has one. A gained date passes, and a lost or different
    // date fails with the same message.
    if (original.creationTime && original.creationTime != candidate.creationTime)
        return "recording date was lost";
    if (original.trackGroups != candidate.trackGroups) return "alternate track groups changed";
    if (original.trackSemantics.size() != candidate.trackSemantics.size()) return "track semantics changed";
    if (!agreeByPosition(original.trackSemantics, candidate.trackSemantics,
                         [&](const TrackSemantics& o, const TrackSemantics& c) {
                             return tracksAgree(o, c, timingSlack, durationTolerance);
                         })) {
        return "track language, metadata, associations or timing changed";
    }
    // Written so that a NaN candidate rate fails.
    if (!(candidate.frameRate <= original.frameRate + 0.5f)) return "frame rate went up";
    // Reached only with a rate at most 0.5 above the original's. A zero or negative candidate rate
    // fails here.
    if (!(candidate.frameRate > 0)) return "the result has no frame rate";
    return std::nullopt;
}

}  // namespace zorvane
