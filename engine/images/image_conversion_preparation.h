#pragma once

// A conversion suggestion: whether a PNG or TIFF would be much smaller as a JPEG (photographs) or
// a lossless PNG (other TIFF pictures), with the converted file already made and checked in a
// scratch folder of its own, and the commit that puts it in the source's place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"
#include "engine/files/trash_disposer.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/image_conversion.h"
#include "engine/vocabulary/image_format.h"

namespace zorvane {

// A conversion is offered only when its candidate is at most this fraction of the source's size.
inline constexpr double conversionWorthItRatio = 0.8;

// A conversion ready to replace its source: the candidate, the versions it was checked against,
// and the scratch folder that holds it (shared with the conversions init makes from this one and
// removed, with the candidate, when the last of them goes).
class InPlaceImageConversion final : public ImageConversion {
public:
    // The conversion of a png or tiff source, or none when the file is no candidate: something
    // blocks replacing it, its extension does not fit the format, it is no photograph (PNG) or
    // gives no target (TIFF), the destination name is taken, or the candidate is not at most 0.8 of
    // the source's size, of the target's format, size and resolution. Read, decode and validation
    // errors and Cancelled are thrown. The scratch folder goes whenever no conversion comes out.
    static std::shared_ptr<InPlaceImageConversion> prepare(const std::filesystem::path& source,
                                                           ImageFormat format, CompressionLevel level);
    // A fresh conversion of the same candidate for the source as it is now; none when the
    // candidate is more than 0.8 of the source's current size. Throws the capture and size errors.
    static std::shared_ptr<InPlaceImageConversion> init(const InPlaceImageConversion& from);

    // Moves the candidate to the destination, then the source away with the disposer; puts the
    // candidate back when the source stays. Never throws: every failure is the outcome's.
    CompressionOutcome commit(OriginalDisposing& disposer) const;

    const std::filesystem::path& candidate() const { return candidate_; }
    const FileVersion& sourceVersion() const { return sourceVersion_; }

    InPlaceImageConversion(std::filesystem::path source, std::filesystem::path destination,
                           ImageFormat target, std::int64_t originalBytes, std::int64_t newBytes,
                           std::shared_ptr<ScratchDirectory> workspace, std::filesystem::path candidate,
                           FileVersion sourceVersion, FileVersion candidateVersion);

private:
    CompressionOutcome commitBody(OriginalDisposing& disposer) const;

    std::shared_ptr<ScratchDirectory> workspace_;
    std::filesystem::path candidate_;
    FileVersion sourceVersion_;
    FileVersion candidateVersion_;
    // Two commits of one conversion run one after the other.
    mutable std::mutex lock_;
};

// A prepared conversion and what the compression of its source checks against it: the source and
// its version when the candidate was made, and the candidate's size.
struct PreparedImageConversion {
    std::shared_ptr<ImageConversion> conversion;
    std::filesystem::path source;
    FileVersion sourceVersion;
    std::int64_t newBytes = 0;
};

// InPlaceImageConversion::prepare for the service.
std::optional<PreparedImageConversion> prepareImageConversion(const std::filesystem::path& url,
                                                              ImageFormat format, CompressionLevel level);

// InPlaceImageConversion::init of a prepared conversion, against its source as it is now (after
// the source was compressed). Throws when the source or candidate cannot be captured, and for a
// conversion prepareImageConversion did not make.
std::shared_ptr<ImageConversion> rebuildImageConversion(const PreparedImageConversion& prepared);

// Commits a conversion an outcome carries, its source going to the Trash. One not made here (a
// test's) fails with nothing touched. Never throws.
CompressionOutcome commitImageConversion(const std::shared_ptr<ImageConversion>& conversion);
CompressionOutcome commitImageConversion(const ImageConversion& conversion);

// The horizontal and vertical resolution of the first image in dots per inch, 72 for one the file
// does not state; empty when the file does not read as an image.
std::vector<double> imageResolution(const std::filesystem::path& url);

// The size of the item at url (never followed through a link). Throws std::system_error.
std::int64_t readFileSize(const std::filesystem::path& url);

}  // namespace zorvane
