#pragma once

// Pictures of users' files for the results list: the desktop's own thumbnail of the file when its
// shared cache holds a current one; else the file's first frame read through the platform's image
// layer (its safe open and decoded-size limit, so a FIFO or a huge image never blocks or floods the
// application), a PDF's first page, or an SVG drawing, upright in 8-bit RGBA and scaled to the size
// asked. Renders run one at a time on a worker of their own; results come back to the GUI thread
// with the file they are of.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/serial_queue.h"

namespace brimvaler {

// How a picture meets the size asked: covering it (a tile) or inside it (a preview).
enum class ImageFit { fill, fit };

// The picture, or none when nothing here can draw the file.
std::optional<QImage> renderFileImage(const std::filesystem::path& url, QSize pixels, ImageFit fit);

// A picture the image layer reads, its first frame upright; none for anything else.
std::optional<QImage> renderPicture(const std::filesystem::path& url, QSize pixels, ImageFit fit);

// The desktop's thumbnail of the file from the shared cache ($XDG_CACHE_HOME/thumbnails, by the
// MD5 of the file's URI), only while it names that URI and the file's modification time, in the
// smallest size that covers the pixels asked; none otherwise.
std::optional<QImage> cachedThumbnail(const std::filesystem::path& url, QSize pixels);
// Where the cache keeps the thumbnail of that file in one of its sizes ("normal", "large", ...).
std::filesystem::path cachedThumbnailPath(const std::filesystem::path& url, const char* size);

class ThumbnailRenderer {
public:
    using Path = std::filesystem::path;
    using Render = std::function<std::optional<QImage>(const Path& url, QSize pixels, ImageFit fit)>;
    using Done = std::function<void(const Path& url, std::optional<QImage> image)>;

    // A request that is let go of before its render starts is skipped.
    class Request {
    public:
        virtual ~Request() = default;
    };

    static constexpr std::uint64_t decodedByteLimit = std::uint64_t{256} << 20;

    explicit ThumbnailRenderer(Render render = &renderFileImage);
    // The process's renderer.
    static const std::shared_ptr<ThumbnailRenderer>& shared();

    // Renders on the worker and calls done on the GUI thread while receiver lives.
    std::shared_ptr<Request> request(const Path& url, QSize pixels, ImageFit fit, QObject* receiver,
                                     Done done);
    // Requests made and not yet answered.
    int pending() const { return pending_->load(); }

private:
    Render render_;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<platform::SerialQueue> worker_;
};

}  // namespace brimvaler
