#pragma once

// Pictures of users' files for the results list: the desktop's own thumbnail of the file when its
// shared cache holds a current one; else the file's first frame read through the platform's image
// layer (its safe open and decoded-size limit, so a FIFO or a huge image never blocks or floods the
// application), upright in 8-bit RGBA and scaled to the size asked. A PDF's first page, an SVG
// drawing, a movie's first frame and an office document's preview are drawn by libraries that
// hostile files can hang or crash, so they are drawn in a helper process of ours,
// "brimvaler-thumbnail-worker", under limits of memory and processor time and killed at a deadline;
// only a small picture, checked as it is read, comes back. Renders run one at a time on a worker of
// their own; results come back to the GUI thread with the file they are of, and are kept for the
// items made again for the same file.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/runtime/serial_queue.h"

namespace brimvaler {

// How a picture meets the size asked: covering it (a tile) or inside it (a preview).
enum class ImageFit { fill, fit };

// The picture, or none when nothing here can draw the file.
std::optional<QImage> renderFileImage(const std::filesystem::path& url, QSize pixels, ImageFit fit);

// A picture the image layer reads, its first frame upright; none for anything else.
std::optional<QImage> renderPicture(const std::filesystem::path& url, QSize pixels, ImageFit fit);

// Whether the file is of a kind the thumbnail worker draws (a PDF, an SVG, a movie, an office
// document); what it holds is read only through the safe open of a regular file.
bool drawnByWorker(const std::filesystem::path& url);

// What the thumbnail worker draws of a file, drawn in this process: only the worker calls it.
std::optional<QImage> renderDrawing(const std::filesystem::path& url, QSize pixels, ImageFit fit);

// The limits of one drawing in the thumbnail worker.
struct WorkerBounds {
    // The worker's whole address space: its libraries, the file's decoded picture, the scaled copy.
    std::uint64_t memoryBytes = std::uint64_t{2} << 30;
    // Processor time, enforced by the kernel; the wall-clock deadline, after which it is killed.
    std::uint64_t processorSeconds = 10;
    std::chrono::milliseconds deadline{10'000};
};

// The helper program's name in the installation's helper folder.
inline constexpr std::string_view thumbnailWorkerName = "brimvaler-thumbnail-worker";
// The picture program (the thumbnail worker, or a stand-in) draws of the file, none when it fails,
// crashes, passes its limits or deadline, or answers with anything but a picture no larger than
// workerSideLimit on a side.
std::optional<QImage> renderInWorker(const std::filesystem::path& program, const std::filesystem::path& url,
                                     QSize pixels, ImageFit fit, const WorkerBounds& bounds = {});
inline constexpr int workerSideLimit = 2048;
// The worker's side: argv is the program's own; returns its exit code.
int serveThumbnailWorker(int argc, char** argv);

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

    // Renders on the worker and calls done on the GUI thread while receiver lives. The picture is
    // also kept for the next request of the same file at the same size.
    std::shared_ptr<Request> request(const Path& url, QSize pixels, ImageFit fit, QObject* receiver,
                                     Done done);
    // Requests made and not yet answered; requests made in all.
    int pending() const { return pending_->load(); }
    std::uint64_t requestsMade() const { return requestsMade_; }

    // A picture drawn earlier of the file at this size, so that an item made again (a row coming
    // back with its mode) shows it at once; current when the file is still as it was then (same
    // identity, size and modification time), else the file's last picture until a new one comes.
    struct Kept {
        QImage image;
        bool current = false;
    };
    std::optional<Kept> kept(const Path& url, QSize pixels, ImageFit fit) const;
    // The kept pictures' budget, in bytes of pixels; the least recently used go first.
    static constexpr std::size_t keptByteLimit = std::size_t{48} << 20;

private:
    class Memory;

    Render render_;
    std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Memory> memory_;
    std::uint64_t requestsMade_ = 0;
    std::shared_ptr<platform::SerialQueue> worker_;
};

}  // namespace brimvaler
