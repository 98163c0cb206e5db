#include "platform/image/image_source.h"

#include <array>

#include "platform/image/decoded_frame_reuse.h"
#include "platform/image/source_backend.h"

namespace platform::image {

namespace {

// Signatures may overlap (camera raw and TIFF): a backend that declines the bytes passes them on.
constexpr std::array<detail::BackendEntry, 11> backends{{
    {detail::looksLikeJPEG, detail::openJPEG},
    {detail::looksLikePNG, detail::openPNG},
    {detail::looksLikeGIF, detail::openGIF},
    {detail::looksLikeCameraRaw, detail::openCameraRaw},
    {detail::looksLikeHEIF, detail::openHEIF},
    {detail::looksLikeWebP, detail::openWebP},
    {detail::looksLikeBMP, detail::openBMP},
    {detail::looksLikeICO, detail::openICO},
    {detail::looksLikePSD, detail::openPSD},
    {detail::looksLikeJPEGXL, detail::openJPEGXL},
    {detail::looksLikeTIFF, detail::openTIFF},
}};

std::unique_ptr<detail::SourceBackend> openBackend(std::shared_ptr<const ByteSource> bytes,
                                                   const ImageSource::Options& options) {
    std::array<std::uint8_t, 16> head{};
    const std::size_t n = bytes->read(0, head.data(), head.size());
    for (const auto& entry : backends) {
        if (!entry.matches(std::span(head.data(), n))) continue;
        auto backend = entry.open(bytes, options);
        if (backend && backend->count() > 0) return backend;
    }
    return nullptr;
}

}  // namespace

ImageSource::ImageSource(std::unique_ptr<detail::SourceBackend> backend, std::optional<FileState> file,
                         std::uint64_t byteLimit)
    : backend_(std::move(backend)), file_(file), byteLimit_(byteLimit) {}
ImageSource::~ImageSource() = default;

std::unique_ptr<ImageSource> ImageSource::createWithFile(const std::filesystem::path& path, Options options) {
    std::shared_ptr<const ByteSource> bytes;
    try {
        bytes = ByteSource::file(path);
    } catch (const std::exception&) {
        return nullptr;
    }
    const auto file = bytes->fileState();
    auto backend = openBackend(std::move(bytes), options);
    if (!backend) return nullptr;
    return std::unique_ptr<ImageSource>(new ImageSource(std::move(backend), file, options.byteLimit));
}

std::unique_ptr<ImageSource> ImageSource::createWithData(std::vector<std::uint8_t> bytes, Options options) {
    auto backend = openBackend(ByteSource::memory(std::move(bytes)), options);
    if (!backend) return nullptr;
    return std::unique_ptr<ImageSource>(new ImageSource(std::move(backend), std::nullopt, options.byteLimit));
}

std::unique_ptr<ImageSource> ImageSource::createWithBorrowedData(std::span<const std::uint8_t> bytes,
                                                                 Options options) {
    auto backend = openBackend(ByteSource::borrowed(bytes), options);
    if (!backend) return nullptr;
    return std::unique_ptr<ImageSource>(new ImageSource(std::move(backend), std::nullopt, options.byteLimit));
}

std::string_view ImageSource::type() const {
    return backend_->type();
}
std::size_t ImageSource::count() const {
    return backend_->count();
}

std::optional<FrameProperties> ImageSource::properties(std::size_t index) const {
    if (index >= backend_->count()) return std::nullopt;
    return backend_->properties(index);
}

// Animations are left out: their decoders build each frame on the ones before it.
bool ImageSource::reusable(std::size_t index) const {
    return file_ && index == 0 && backend_->count() == 1 && DecodedFrameReuse::active();
}

std::optional<DecodedFrame> ImageSource::decodeFrame(std::size_t index) {
    if (index >= backend_->count()) return std::nullopt;
    if (reusable(index)) {
        const auto shared = frame(index);
        if (!shared) return std::nullopt;
        return *shared;
    }
    std::lock_guard lock(decodeMutex_);
    return backend_->decode(index);
}

std::shared_ptr<const DecodedFrame> ImageSource::frame(std::size_t index) {
    if (index >= backend_->count()) return nullptr;
    std::optional<DecodedFrameReuse::Key> key;
    if (reusable(index)) {
        key = DecodedFrameReuse::Key{*file_, byteLimit_};
        if (auto kept = DecodedFrameReuse::find(*key)) return kept;
    }
    std::optional<DecodedFrame> decoded;
    {
        std::lock_guard lock(decodeMutex_);
        decoded = backend_->decode(index);
    }
    if (!decoded) return nullptr;
    auto shared = std::make_shared<const DecodedFrame>(std::move(*decoded));
    if (key) DecodedFrameReuse::keep(*key, shared);
    return shared;
}

std::optional<AuxiliaryDataInfo> ImageSource::auxiliaryDataInfo(std::size_t index,
                                                                std::string_view kind) const {
    if (index >= backend_->count()) return std::nullopt;
    return backend_->auxiliaryDataInfo(index, kind);
}

}  // namespace platform::image
