/*
 * Makes the thumbnails of files for the results list and keeps the latest ones in memory.
 * renderFileImage tries, in turn, a matching picture in the shared thumbnail cache, a picture the
 * image layer reads in this process, and, for PDFs, SVGs, movies and office documents, a separate
 * worker program. The worker's renderDrawing result is sent back on standard output in a small
 * raw-pixel format that renderInWorker checks. ThumbnailRenderer runs each request's drawing as a
 * job on its queue, stores the result in Memory under the file, size and fit, and hands the
 * picture back on the application's thread.
 */
#include "app/views/thumbnail_renderer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QStandardPaths>
#include <QTransform>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "engine/formats/documents/document_zip.h"
#include "engine/media/asset.h"
#include "engine/media/reader.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_rendering.h"
#include "platform/image/image_source.h"
#include "platform/pdf/pdf_document.h"
#include "platform/runtime/child_process.h"
#include "platform/svg/svg_document.h"

namespace brimvaler {

namespace {

// The stored picture turned as the file's orientation says (1 to 8).
QImage upright(QImage image, int orientation) {
    // Orientations 5 to 8 include a quarter turn, so their result has width and height swapped; 1
    // and any value outside 1 to 8 leave the picture as stored.
    switch (orientation) {
        case 2:
            return image.mirrored(true, false);
        case 3:
            return image.transformed(QTransform().rotate(180));
        case 4:
            return image.mirrored(false, true);
        case 5:
            return image.mirrored(true, false).transformed(QTransform().rotate(270));
        case 6:
            return image.transformed(QTransform().rotate(90));
        case 7:
            return image.mirrored(true, false).transformed(QTransform().rotate(90));
        case 8:
            return image.transformed(QTransform().rotate(270));
        default:
            return image;
    }
}

// Has no members: a request is only a handle whose lifetime the caller controls, and the queued
// job holds it weakly to tell whether anyone still wants the picture.
class Token final : public ThumbnailRenderer::Request {};

// Drawn pictures are made no larger than this on either side, whatever the size asked.
constexpr int drawnSideLimit = 2048;
// A cached thumbnail is a small PNG; anything bigger is not one.
constexpr qint64 cachedFileLimit = 8 << 20;
// Checked against the PNG's own header before its pixels are decoded.
constexpr int cachedSideLimit = 1024;
// An SVG is read into memory whole.
constexpr std::uintmax_t svgFileLimit = 16 << 20;

// The kinds drawn by the thumbnail worker, by name.
constexpr std::array<const char*, 6> movieKinds{".mp4", ".m4v", ".mov", ".webm", ".mkv", ".3gp"};
// Zip-based formats; renderDocumentPreview opens these and looks inside them for a picture.
constexpr std::array<const char*, 14> documentKinds{".docx", ".docm",  ".dotx",    ".xlsx", ".xlsm",
                                                    ".pptx", ".pptm",  ".ppsx",    ".odt",  ".ods",
                                                    ".odp",  ".pages", ".numbers", ".key"};

// The cache's sizes, smallest first, with the longest side each holds.
constexpr std::array<std::pair<const char*, int>, 4> cacheSizes{
    {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}}};

// Fill scales the picture until it covers both sides, so one side can exceed the box; fit keeps it
// inside the box.
QImage fitted(const QImage& image, QSize pixels, ImageFit fit) {
    const Qt::AspectRatioMode mode =
        fit == ImageFit::fill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    QImage scaled = image.scaled(pixels, mode, Qt::SmoothTransformation);
    // A null result covers both an empty source and a failed scale, so callers need only one
    // check.
    if (scaled.isNull()) return {};
    QImage result = scaled.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // Scaling to the same size and converting to the same format share the pixels: the picture
    // must own them, as the buffer it was drawn into goes.
    if (result.constBits() == image.constBits()) result = result.copy();
    return result;
}

// The drawn size of a w × h picture for the pixels asked, within the side limit.
QSize drawnSize(double width, double height, QSize pixels, ImageFit fit) {
    // The negated comparisons also reject NaN, which fails every comparison; callers read an empty
    // QSize as nothing to draw.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return {};
    const double sx = pixels.width() / width;
    const double sy = pixels.height() / height;
    double scale = fit == ImageFit::fill ? std::max(sx, sy) : std::min(sx, sy);
    // Example: a 600 × 800 picture asked at 300 × 300 gives 225 × 300 in fit and 300 × 400 in
    // fill. A 10000 × 100 strip in fill wants scale 10, but the limit cuts it to 0.2048, giving
    // 2048 × 21 after rounding up.
    scale = std::min({scale, drawnSideLimit / width, drawnSideLimit / height});
    return QSize(std::clamp(static_cast<int>(std::ceil(width * scale)), 1, drawnSideLimit),
                 std::clamp(static_cast<int>(std::ceil(height * scale)), 1, drawnSideLimit));
}

// Reads at most count bytes: a shorter file gives a shorter string, and only a file that cannot be
// opened gives none.
std::optional<std::string> leadingBytes(const std::filesystem::path& url, std::size_t count) {
    std::ifstream in(url, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // gcount is the number of bytes the read actually got, so the buffer is cut down to those.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    return bytes;
}

// The error_code overload does not throw, so a path that cannot be checked counts as not a regular
// file.
bool isRegularFile(const std::filesystem::path& url) {
    std::error_code error;
    return std::filesystem::is_regular_file(url, error);
}

// A PDF's first page on white paper, as the page shows it (its crop box, turned).
std::optional<QImage> renderPdfPage(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    // The marker is looked for anywhere in the first 1024 bytes, the same test drawnByWorker uses
    // to send a file to the worker.
    const auto head = leadingBytes(url, 1024);
    if (!head || head->find("%PDF-") == std::string::npos) return std::nullopt;
    try {
        const auto document = platform::pdf::Document::open(url);
        if (document.pageCount() == 0 || !document.pageAvailable(0)) return std::nullopt;
        const auto page = document.pageStructure(0);
        const platform::pdf::Rect crop = page.boxes[1];
        // A page turned a quarter shows its crop box on its side, so its width and height are
        // swapped before sizing.
        const bool turned = page.rotation == 90 || page.rotation == 270;
        const double width = turned ? crop.height : crop.width;
        const double height = turned ? crop.width : crop.height;
        const QSize size = drawnSize(width, height, pixels, fit);
        if (size.isEmpty()) return std::nullopt;
        QImage canvas(size, QImage::Format_RGBA8888_Premultiplied);
        canvas.fill(Qt::white);
        // Both sides were sized by one factor and rounded up, so the smaller ratio returns that
        // factor and keeps the whole page inside the canvas.
        const double scale = std::min(size.width() / width, size.height() / height);
        const platform::pdf::Bitmap bitmap{
            size.width(), size.height(),
            std::span<std::uint8_t>(canvas.bits(), static_cast<std::size_t>(canvas.sizeInBytes()))};
        if (!document.drawCropBox(0, scale, bitmap)) return std::nullopt;
        // The canvas is sized to at most the side limit, and fitted brings it to the size asked.
        return fitted(canvas, pixels, fit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An SVG drawn whole; nothing it refers to outside itself is read.
std::optional<QImage> renderSvg(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    // Only the extension picks the SVG path: there is no content check as there is for PDF.
    std::string extension = url.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".svg") return std::nullopt;
    std::error_code error;
    const std::uintmax_t length = std::filesystem::file_size(url, error);
    // An empty file, a file larger than the limit and a size that cannot be read all give none
    // before anything is read.
    if (error || length == 0 || length > svgFileLimit) return std::nullopt;
    const auto bytes = leadingBytes(url, static_cast<std::size_t>(length));
    if (!bytes) return std::nullopt;
    const auto document = platform::svg::SVGDocument::load(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!document) return std::nullopt;
    const auto intrinsic = document->intrinsicSize();
    // A missing or non-positive intrinsic side falls back to the size asked, so the drawing is
    // then scaled to that box.
    const double width = intrinsic && intrinsic->width > 0 ? intrinsic->width : pixels.width();
    const double height = intrinsic && intrinsic->height > 0 ? intrinsic->height : pixels.height();
    const QSize size = drawnSize(width, height, pixels, fit);
    if (size.isEmpty()) return std::nullopt;
    auto drawn = document->draw(size.width(), size.height());
    // The drawn buffer must hold four bytes for every pixel of the size asked before it is
    // wrapped, or the wrap would read past its end.
    if (!drawn || drawn->size() < static_cast<std::size_t>(4 * size.width() * size.height()))
        return std::nullopt;
    const QImage wrapped(drawn->data(), size.width(), size.height(), 4 * size.width(),
                         QImage::Format_RGBA8888_Premultiplied);
    return fitted(wrapped, pixels, fit);
}

// The Latin-1 texts of a PNG's tEXt chunks before its image data, by keyword; none when the bytes
// are no PNG. Every length is checked against the bytes there are.
std::optional<std::map<std::string, std::string>> pngTexts(const QByteArray& bytes) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The first eight bytes must equal the PNG signature exactly, or the bytes count as no PNG at
    // all.
    if (bytes.size() < 8 || std::memcmp(bytes.constData(), signature, 8) != 0) return std::nullopt;
    std::map<std::string, std::string> texts;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    std::size_t at = 8;
    // at never passes size, so this subtraction cannot wrap; 12 bytes is one chunk's length, type
    // and check value with no data.
    while (size - at >= 12) {
        // The chunk length is a big-endian 32-bit number at the chunk's start.
        const std::size_t length = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                   (std::size_t{data[at + 2]} << 8) | std::size_t{data[at + 3]};
        const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
        // Example: with 100 bytes and a chunk at 8, the data may be at most 80 bytes; a larger
        // length makes the whole file count as no PNG.
        if (length > size - at - 12) return std::nullopt;
        // Only chunks before the image data are read, so the pixels are never walked.
        if (type == "IDAT" || type == "IEND") break;
        if (type == "tEXt") {
            const char* chunk = reinterpret_cast<const char*>(data + at + 8);
            const auto* end = chunk + length;
            const auto* zero = std::find(chunk, end, '\0');
            // A tEXt chunk is a keyword, a zero byte, then the text; a chunk with no zero is
            // skipped, and a later equal keyword replaces an earlier one.
            if (zero != end) texts[std::string(chunk, zero)] = std::string(zero + 1, end);
        }
        // Moves past the 4-byte length, the 4-byte type, the data and the 4-byte check value.
        at += 12 + length;
    }
    return texts;
}

// Lower-cased so that ".MP4" and ".mp4" match the kind tables alike.
std::string lowerExtension(const std::filesystem::path& url) {
    std::string extension = url.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Takes any range of C strings; an empty extension matches none of the tables' entries.
bool isOneOf(const std::string& extension, const auto& kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&](const char* each) { return extension == each; });
}

// A movie's first picture, through the media layer; only the kinds it opens are tried.

std::optional<QImage> renderVideoFrame(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    // Checked before any media code runs, so other files never reach the media layer.
    if (!isOneOf(lowerExtension(url), movieKinds)) return std::nullopt;
    try {
        const auto asset = zorvane::media::Asset::open(url);
        // A frame is decoded whole: one the track says is past the picture limit is not drawn.
        for (const auto& track : asset.tracks()) {
            // Only the first video track is checked; the loop stops at it whatever its size.
            if (track.mediaType != "vide") continue;
            // Example: a 4000 × 3000 track needs 48,000,000 bytes as BGRA, and that figure is
            // compared to the same byte limit the image layer gets.
            if (track.naturalSize.width * track.naturalSize.height * 4 >
                double(ThumbnailRenderer::decodedByteLimit))
                return std::nullopt;
            break;
        }
        const auto picture = zorvane::media::decodeFirstFrame(asset, platform::media::PixelFormat::bgra32);
        // Any empty plane, stride or side means no usable first picture.
        if (picture.width <= 0 || picture.height <= 0 || picture.planes.empty() || picture.strides.empty())
            return std::nullopt;
        const int stride = picture.strides[0];
        // Each row must hold four bytes a pixel, and the first plane must hold every row, before
        // the buffer is wrapped.
        if (stride < 4 * picture.width ||
            picture.planes[0].size() <
                static_cast<std::size_t>(stride) * static_cast<std::size_t>(picture.height))
            return std::nullopt;
        // BGRA in memory is Qt's ARGB32 on this byte order.
        const QImage wrapped(picture.planes[0].data(), picture.width, picture.height, stride,
                             QImage::Format_RGB32);
        return fitted(wrapped, pixels, fit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The cache file's name is the MD5 of the file's encoded file URI, in hex, with .png added, under
// thumbnails/<size>/ in the user's cache folder.
std::filesystem::path cachedThumbnailPath(const std::filesystem::path& url, const char* size) {
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(url.string())).toEncoded();
    const QByteArray name = QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex() + ".png";
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return std::filesystem::path((cache + QStringLiteral("/thumbnails/")).toStdString()) / size /
           name.toStdString();
}

std::optional<QImage> cachedThumbnail(const std::filesystem::path& url, QSize pixels) {
    // An empty size asks for nothing, and a file that cannot be stat'ed has no modification time
    // to match.
    if (pixels.isEmpty()) return std::nullopt;
    struct stat file {};
    if (::stat(url.c_str(), &file) != 0) return std::nullopt;
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(url.string())).toEncoded();
    // Only whole seconds are compared, written in decimal as the cache's text chunk holds them.
    const QString mtime = QString::number(static_cast<long long>(file.st_mtim.tv_sec));
    const int wanted = std::max(pixels.width(), pixels.height());
    // The smallest size that covers the pixels asked first, then the larger, then the smaller.
    std::vector<const char*> order;
    // Example: for 300 × 200 the wanted side is 300, so the order is x-large, xx-large, then large
    // and normal.
    for (const auto& [size, side] : cacheSizes)
        if (side >= wanted) order.push_back(size);
    for (auto it = cacheSizes.rbegin(); it != cacheSizes.rend(); ++it)
        if (it->second < wanted) order.push_back(it->first);
    for (const char* size : order) {
        const QString path = QString::fromStdString(cachedThumbnailPath(url, size).string());
        QFile png(path);
        // The file's size is checked before anything is read, so an oversized file is never
        // loaded.
        if (!png.exists() || png.size() <= 0 || png.size() > cachedFileLimit) continue;
        if (!png.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = png.readAll();
        // Only a thumbnail of this very file as it is now.
        const auto texts = pngTexts(bytes);
        if (!texts) continue;
        const auto named = texts->find("Thumb::URI");
        const auto stamped = texts->find("Thumb::MTime");
        // Both texts must be present and match exactly; otherwise the file belongs to another file
        // or to an older state of this one.
        if (named == texts->end() || named->second != uri.toStdString()) continue;
        if (stamped == texts->end() || stamped->second != mtime.toStdString()) continue;
        QImageReader reader(path, "png");
        // The header gives the size without decoding the pixels, so an oversized picture is
        // skipped before it is read.
        const QSize stored = reader.size();
        if (!stored.isValid() || stored.width() > cachedSideLimit || stored.height() > cachedSideLimit)
            continue;
        QImage image = reader.read();
        if (image.isNull()) continue;
        // The picture is returned at its stored size: renderFileImage fits it to the size asked.
        return image;
    }
    return std::nullopt;
}

namespace {

// The first frame of an image the layer opened, turned upright.
std::optional<QImage> pictureOf(std::unique_ptr<platform::image::ImageSource> source, QSize pixels,
                                ImageFit fit) {
    namespace image = platform::image;
    // A source the image layer could not create gives none here, so callers pass its result
    // straight in.
    if (!source) return std::nullopt;
    // Properties are read for frame 0 only, the same frame that is decoded.
    const auto properties = source->properties(0);
    auto frame = source->decodeFrame(0);
    if (!frame || frame->image.width <= 0 || frame->image.height <= 0) return std::nullopt;
    const image::Image& decoded = frame->image;
    // Converted to premultiplied sRGB RGBA, the one format every later step uses.
    auto rgba = image::renderRGBA8(decoded, image::ColorSpace::sRGB(), image::RGBAAlpha::premultipliedLast);
    if (!rgba) return std::nullopt;
    const auto width = static_cast<int>(decoded.width);
    const auto height = static_cast<int>(decoded.height);
    // The buffer lives as long as the wrapping image; scaling makes the copy that is kept.
    const QImage wrapped(rgba->data(), width, height, 4 * width, QImage::Format_RGBA8888_Premultiplied);
    const Qt::AspectRatioMode mode =
        fit == ImageFit::fill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
    // With no orientation recorded the picture counts as upright (1).
    const int orientation = properties && properties->orientation ? *properties->orientation : 1;
    // A quarter turn swaps the sides: scale into the turned box.
    const QSize box = orientation >= 5 && orientation <= 8 ? pixels.transposed() : pixels;
    QImage scaled = wrapped.scaled(box, mode, Qt::SmoothTransformation);
    if (scaled.isNull()) return std::nullopt;
    // Scaling first and turning after means only the small picture is mirrored or rotated.
    QImage result = upright(std::move(scaled), orientation);
    if (result.isNull()) return std::nullopt;
    return result.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

// Both reading paths, whole files and zip members, get the same decoded-byte limit.
platform::image::ImageSource::Options pictureOptions() {
    platform::image::ImageSource::Options options;
    options.byteLimit = ThumbnailRenderer::decodedByteLimit;
    return options;
}

// An Office, OpenDocument or iWork document's own preview member, else its first picture.
std::optional<QImage> renderDocumentPreview(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    // Members known to hold a document's own preview; the outer loop goes through these names in
    // this order, so an earlier name wins wherever its entry lies in the zip.
    static constexpr std::array<const char*, 8> previews{"docProps/thumbnail.jpeg",
                                                         "docProps/thumbnail.jpg",
                                                         "docProps/thumbnail.png",
                                                         "Thumbnails/thumbnail.png",
                                                         "preview.jpg",
                                                         "QuickLook/Thumbnail.jpg",
                                                         "preview-web.jpg",
                                                         "preview-micro.jpg"};
    // Only pictures whose names start with one of these folders count as a document's pictures.
    static constexpr std::array<const char*, 6> mediaFolders{"word/media/", "ppt/media/", "xl/media/",
                                                             "Pictures/",   "Data/",      "media/"};
    static constexpr std::array<const char*, 5> pictureKinds{".png", ".jpg", ".jpeg", ".gif", ".webp"};
    // A member is read whole into memory: a preview is small.
    constexpr std::int64_t memberLimit = 32 << 20;
    // The extension must be one of the document kinds before the zip is opened.
    if (!isOneOf(lowerExtension(url), documentKinds)) return std::nullopt;
    try {
        const auto zip = zorvane::DocumentZIP::open(url);
        const auto draw = [&](const zorvane::DocumentZIP::Entry& entry) -> std::optional<QImage> {
            // Members with no size or over the limit are skipped without being read.
            if (entry.size <= 0 || entry.size > memberLimit) return std::nullopt;
            return pictureOf(
                platform::image::ImageSource::createWithData(zip.contents(entry), pictureOptions()), pixels,
                fit);
        };
        for (const char* name : previews) {
            for (const auto& entry : zip.entries()) {
                if (entry.name != name) continue;
                // A preview that does not decode does not end the search: the next name or member
                // is tried.
                if (auto picture = draw(entry)) return picture;
            }
        }
        // Found only when no preview member decodes: the first listed media picture that decodes
        // is used.
        for (const auto& entry : zip.entries()) {
            const std::string lower = lowerExtension(entry.name);
            const bool inMedia =
                std::any_of(mediaFolders.begin(), mediaFolders.end(),
                            [&](const char* folder) { return entry.name.rfind(folder, 0) == 0; });
            const bool isPicture = std::any_of(pictureKinds.begin(), pictureKinds.end(),
                                               [&](const char* kind) { return lower == kind; });
            if (!inMedia || !isPicture) continue;
            if (auto picture = draw(entry)) return picture;
        }
    } catch (const std::exception&) {
    }
    // Every failure, including a thrown error while opening or reading the zip, ends here with no
    // picture.
    return std::nullopt;
}

}  // namespace

// A picture the image layer reads: its first frame, turned upright.
std::optional<QImage> renderPicture(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    // No extension check: any file the image layer can open is drawn in this process.
    return pictureOf(platform::image::ImageSource::createWithFile(url, pictureOptions()), pixels, fit);
}

// Chooses by name for SVGs, movies and documents, and by content for PDFs, so a PDF with any name
// or no extension still goes to the worker.
bool drawnByWorker(const std::filesystem::path& url) {
    const std::string extension = lowerExtension(url);
    if (extension == ".svg" || isOneOf(extension, movieKinds) || isOneOf(extension, documentKinds))
        return true;
    try {
        const auto file = platform::fs::openRegularFile(url);
        std::array<std::uint8_t, 1024> head{};
        // Reads up to 1024 bytes; a shorter file is checked over what it has.
        const std::size_t count = platform::fs::readUpTo(file.get(), head.data(), head.size());
        return std::string_view(reinterpret_cast<const char*>(head.data()), count).find("%PDF-") !=
               std::string_view::npos;
    } catch (const std::exception&) {
        // A file that cannot be opened or read is not sent to the worker.
        return false;
    }
}

// Each drawer checks for its own kind and returns none otherwise, so the first that draws wins:
// PDF content first, then SVG, movie and document by extension.
std::optional<QImage> renderDrawing(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    if (pixels.isEmpty() || !isRegularFile(url)) return std::nullopt;
    if (auto page = renderPdfPage(url, pixels, fit)) return page;
    if (auto drawing = renderSvg(url, pixels, fit)) return drawing;
    if (auto frame = renderVideoFrame(url, pixels, fit)) return frame;
    if (auto preview = renderDocumentPreview(url, pixels, fit)) return preview;
    return std::nullopt;
}

namespace {

using WorkerClock = std::chrono::steady_clock;

// The worker's answer: this magic, width and height as 32-bit little-endian numbers, then the rows
// of premultiplied RGBA, four bytes a pixel, no padding.
constexpr std::array<std::uint8_t, 8> workerMagic{'B', 'V', 'T', 'H', 'U', 'M', 'B', '1'};
// Eight bytes of magic and two four-byte sides: 16 bytes.
constexpr std::size_t workerHeaderBytes = workerMagic.size() + 8;
// The largest well-formed answer: a header and a picture at the worker side limit on both sides.
constexpr std::size_t workerAnswerLimit =
    workerHeaderBytes + std::size_t{4} * workerSideLimit * workerSideLimit;
// How long each read waits for output, so the deadline is checked at least this often.
constexpr int workerPollMilliseconds = 20;

// Example: the bytes 0x10, 0, 0, 0 give 16.
std::uint32_t readLittleEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
           (std::uint32_t{bytes[3]} << 24);
}

// Writes the lowest byte first, the order readLittleEndian32 reads back.
void putLittleEndian32(std::vector<std::uint8_t>& into, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) into.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Writes may be partial, so it loops over what is left; an interrupted write is retried, and any
// other error or a zero-length write fails.
bool writeAll(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes, length);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

// The picture of a well-formed answer; none for anything else.
std::optional<QImage> pictureOfAnswer(const std::vector<std::uint8_t>& answer) {
    // The magic must open the answer, or it is rejected before any size is read.
    if (answer.size() < workerHeaderBytes ||
        !std::equal(workerMagic.begin(), workerMagic.end(), answer.begin()))
        return std::nullopt;
    const std::uint32_t width = readLittleEndian32(answer.data() + workerMagic.size());
    const std::uint32_t height = readLittleEndian32(answer.data() + workerMagic.size() + 4);
    // Sides over the limit are rejected before any size is computed from them, so the product
    // below stays in range.
    if (width == 0 || height == 0 || width > workerSideLimit || height > workerSideLimit) return std::nullopt;
    const std::size_t row = std::size_t{4} * width;
    // The pixels must fill the rest exactly: a 2 × 3 picture needs 24 bytes after the 16-byte
    // header, 40 in all, and one byte more or less is rejected.
    if (answer.size() - workerHeaderBytes != row * height) return std::nullopt;
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return std::nullopt;
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), answer.data() + workerHeaderBytes + row * y, row);
    return image;
}

}  // namespace

std::optional<QImage> renderInWorker(const std::filesystem::path& program, const std::filesystem::path& url,
                                     QSize pixels, ImageFit fit, const WorkerBounds& bounds) {
    // The worker rejects the same sizes, so these are refused without starting it.
    if (pixels.isEmpty() || pixels.width() > workerSideLimit || pixels.height() > workerSideLimit)
        return std::nullopt;
    // One deadline covers both reading the answer and waiting for the worker to end.
    const auto deadline = WorkerClock::now() + bounds.deadline;
    std::optional<platform::ChildProcess> worker;
    try {
        // The worker reads these as its seven arguments in this order: memory bytes, processor
        // seconds, deadline, file, width, height and fit.
        worker.emplace(
            program, std::vector<std::string>{std::to_string(bounds.memoryBytes),
                                              std::to_string(bounds.processorSeconds),
                                              std::to_string(bounds.deadline.count()), url.string(),
                                              std::to_string(pixels.width()), std::to_string(pixels.height()),
                                              fit == ImageFit::fill ? "fill" : "fit"});
    } catch (const std::system_error&) {
        // A worker that cannot be started draws nothing: the file keeps no picture.
        return std::nullopt;
    }
    std::vector<std::uint8_t> answer;
    try {
        // One byte past the largest answer shows an answer that is too large.
        while (worker->readOutput(answer, workerAnswerLimit + 1, workerPollMilliseconds)) {
            if (answer.size() > workerAnswerLimit || WorkerClock::now() > deadline) {
                // A worker still writing at its deadline is killed, and the partial answer is
                // dropped.
                worker->kill();
                return std::nullopt;
            }
        }
    } catch (const std::system_error&) {
        // A read error also kills the worker, so it does not outlive the request.
        worker->kill();
        return std::nullopt;
    }
    // The output closed: the worker is ending, within the same deadline.
    std::optional<platform::ChildProcess::Exit> exit;
    // Checked every millisecond until the worker has exited or the deadline passes.
    while (!(exit = worker->poll())) {
        if (WorkerClock::now() > deadline) {
            worker->kill();
            return std::nullopt;
        }
        ::usleep(1000);
    }
    // Only a normal exit with code 0 counts; the worker returns 1, 2 or 3 when it drew or wrote
    // nothing.
    if (!exit->exited || exit->code != 0 || answer.size() > workerAnswerLimit) return std::nullopt;
    // A well-formed answer is also required, whatever the exit status said.
    return pictureOfAnswer(answer);
}

// The worker's side of renderInWorker: it limits itself, draws the file and writes the answer to
// standard output.
int serveThumbnailWorker(int argc, char** argv) {
    // Nothing of the parent's stays open here.
    ::close_range(3, ~0U, 0);
    // The worker ends with the thread that started it, and on its own soon after its deadline even
    // when nobody is left to kill it (a FIFO's open blocks without using processor time).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit code 2 means arguments or limits that were not accepted, 1 nothing drawn, 3 a failed
    // write.
    if (argc != 8) return 2;
    // Text that is not a number reads as 0, which the checks below reject for the size.
    const auto number = [](const char* text) { return std::strtoull(text, nullptr, 10); };
    // The worker limits its own memory and processor time before it touches the file.
    if (!platform::limitOwnResources(number(argv[1]), number(argv[2]))) return 2;
    // The deadline arrives in milliseconds: 5000 gives an alarm after 7 seconds, and no alarm is
    // set further off than an hour.
    const auto deadlineSeconds = std::min<unsigned long long>(number(argv[3]) / 1000 + 2, 3600);
    ::alarm(static_cast<unsigned>(deadlineSeconds));
    const char* url = argv[4];
    const auto width = number(argv[5]);
    const auto height = number(argv[6]);
    const std::string_view fitName = argv[7];
    // The same side limit the parent checks, so the answer's header can always hold the sides.
    if (width == 0 || height == 0 || width > workerSideLimit || height > workerSideLimit ||
        (fitName != "fill" && fitName != "fit"))
        return 2;
    const QSize pixels(static_cast<int>(width), static_cast<int>(height));
    const ImageFit fit = fitName == "fill" ? ImageFit::fill : ImageFit::fit;
    std::optional<QImage> drawn;
    try {
        drawn = renderDrawing(url, pixels, fit);
    } catch (const std::exception&) {
        return 1;
    }
    // Nothing drawn is exit code 1, and the parent reads it as no picture.
    if (!drawn || drawn->isNull()) return 1;
    QImage image = drawn->convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // A covering picture of a very long page is longer than any tile shows: its middle is kept.
    if (image.width() > workerSideLimit || image.height() > workerSideLimit) {
        const int keptWidth = std::min(image.width(), workerSideLimit);
        const int keptHeight = std::min(image.height(), workerSideLimit);
        image = image.copy((image.width() - keptWidth) / 2, (image.height() - keptHeight) / 2, keptWidth,
                           keptHeight);
    }
    if (image.isNull()) return 1;
    std::vector<std::uint8_t> header(workerMagic.begin(), workerMagic.end());
    putLittleEndian32(header, static_cast<std::uint32_t>(image.width()));
    putLittleEndian32(header, static_cast<std::uint32_t>(image.height()));
    // The header goes first, and a failed write ends the worker with code 3.
    if (!writeAll(header.data(), header.size())) return 3;
    const std::size_t row = std::size_t{4} * static_cast<std::size_t>(image.width());
    for (int y = 0; y < image.height(); ++y)
        if (!writeAll(image.constScanLine(y), row)) return 3;
    return 0;
}

// Tries the cheapest sources first: the shared cache, then a picture decoded here, and only then a
// worker process for the kinds drawnByWorker accepts.
std::optional<QImage> renderFileImage(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    if (pixels.isEmpty() || !isRegularFile(url)) return std::nullopt;
    if (auto cached = cachedThumbnail(url, pixels)) {
        // A cached picture is at its stored size, so it is fitted; if fitting fails the other
        // sources are still tried.
        QImage image = fitted(*cached, pixels, fit);
        if (!image.isNull()) return image;
    }
    if (auto picture = renderPicture(url, pixels, fit)) return picture;
    // Other files that the image layer could not read get no picture and no worker.
    if (!drawnByWorker(url)) return std::nullopt;
    try {
        return renderInWorker(platform::helperProgram(thumbnailWorkerName), url, pixels, fit);
    } catch (const platform::MissingHelper&) {
        // Without its helper the installation draws no documents: they keep their icons.
        return std::nullopt;
    }
}

namespace {

// The path is followed by a zero byte, which a path cannot contain, so one path's end never runs
// into the size; for example, a file drawn at 300 × 200 in fill gets its path, the zero byte and
// "300x200f", and in fit "300x200t".
std::string keptKey(const std::filesystem::path& url, QSize pixels, ImageFit fit) {
    return url.native() + '\0' + std::to_string(pixels.width()) + 'x' + std::to_string(pixels.height()) +
           (fit == ImageFit::fill ? 'f' : 't');
}

}  // namespace

// The pictures drawn last, by file and size, within a budget of bytes.
class ThumbnailRenderer::Memory {
public:
    // What tells cheaply that a file is still the one a picture was drawn of.
    struct FileMark {
        // Device and inode tell a file replaced under the same name; size and modification time
        // tell one changed in place.
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};

        bool operator==(const FileMark& other) const {
            return device == other.device && inode == other.inode && size == other.size &&
                   modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
        }
    };

    // A file that cannot be stat'ed has no mark, and a picture without a mark is never counted as
    // current.
    static std::optional<FileMark> markOf(const std::filesystem::path& url) {
        struct stat status {};
        if (::stat(url.c_str(), &status) != 0) return std::nullopt;
        return FileMark{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    }

    struct Found {
        QImage image;
        std::optional<FileMark> mark;
    };

    // A hit moves its entry to the front, so pictures still being shown are the last to be
    // dropped.
    std::optional<Found> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto at = byKey_.find(key);
        if (at == byKey_.end()) return std::nullopt;
        entries_.splice(entries_.begin(), entries_, at->second);
        // The image is returned by value, so the caller's copy stays valid after the entry is
        // dropped.
        return Found{at->second->image, at->second->mark};
    }

    // Called from drawing jobs while find is called through kept, so both take the same lock.
    void keep(const std::string& key, const QImage& image, std::optional<FileMark> mark) {
        const auto bytes = static_cast<std::size_t>(std::max<qsizetype>(image.sizeInBytes(), 0));
        // A picture larger than the whole budget is not kept, so it cannot push out every other.
        if (bytes > keptByteLimit) return;
        std::lock_guard lock(mutex_);
        // A key already kept is replaced: its bytes come off the total before the new entry's are
        // added.
        if (const auto at = byKey_.find(key); at != byKey_.end()) {
            bytes_ -= at->second->bytes;
            entries_.erase(at->second);
            byKey_.erase(at);
        }
        entries_.push_front(Entry{key, image, mark, bytes});
        byKey_[key] = entries_.begin();
        bytes_ += bytes;
        // Least recently used entries go from the back until the total fits again; the newest
        // entry is within budget on its own, so it is never the one dropped.
        while (bytes_ > keptByteLimit && !entries_.empty()) {
            bytes_ -= entries_.back().bytes;
            byKey_.erase(entries_.back().key);
            entries_.pop_back();
        }
    }

private:
    struct Entry {
        std::string key;
        QImage image;
        std::optional<FileMark> mark;
        std::size_t bytes = 0;
    };

    std::mutex mutex_;
    // List iterators stay valid when other entries are spliced or erased, which byKey_ relies on.
    std::list<Entry> entries_;  // the most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
    std::size_t bytes_ = 0;
};

ThumbnailRenderer::ThumbnailRenderer(Render render)
    : render_(std::move(render)),
      memory_(std::make_shared<Memory>()),
      worker_(std::make_shared<platform::SerialQueue>("com.brimvaler.thumbnails")) {}

std::optional<ThumbnailRenderer::Kept> ThumbnailRenderer::kept(const Path& url, QSize pixels,
                                                               ImageFit fit) const {
    // A lookup counts as a use and moves the entry forward, even when the file has changed since.
    auto found = memory_->find(keptKey(url, pixels, fit));
    if (!found) return std::nullopt;
    const auto now = Memory::markOf(url);
    // The second field is true only when both marks exist and match, so a picture of a changed or
    // unreadable file is still returned but marked as not current.
    return Kept{std::move(found->image), found->mark && now && *found->mark == *now};
}

const std::shared_ptr<ThumbnailRenderer>& ThumbnailRenderer::shared() {
    // A function-local static, created once on first use, and the same renderer after that.
    static const std::shared_ptr<ThumbnailRenderer> renderer = std::make_shared<ThumbnailRenderer>();
    return renderer;
}

std::shared_ptr<ThumbnailRenderer::Request> ThumbnailRenderer::request(const Path& url, QSize pixels,
                                                                       ImageFit fit, QObject* receiver,
                                                                       Done done) {
    // The caller's handle: the job holds it only weakly, so dropping it before the job runs skips
    // the drawing, and dropping it later skips the callback.
    auto token = std::make_shared<Token>();
    std::weak_ptr<Request> wanted = token;
    // Counted when submitted and uncounted on the application's thread once the job is delivered
    // or cannot be.
    ++*pending_;
    ++requestsMade_;
    // The job holds shared pointers to the render function and the memory, so both stay alive
    // while queued jobs remain.
    worker_->submit([render = render_, memory = memory_, url, pixels, fit, wanted, pending = pending_,
                     target = QPointer(receiver), done = std::move(done)] {
        std::optional<QImage> image;
        // Taken before the drawing: a file that changes meanwhile is drawn again next time.
        std::optional<Memory::FileMark> mark;
        // A request no one holds any longer is not drawn, but the job still goes on so the pending
        // count comes down.
        if (!wanted.expired()) {
            mark = Memory::markOf(url);
            try {
                image = render(url, pixels, fit);
            } catch (...) {
                // A file that cannot be drawn keeps the plain tile.
                image.reset();
            }
        }
        // A picture drawn for a request dropped during drawing is still kept, so asking again
        // finds it.
        if (image && !image->isNull()) memory->keep(keptKey(url, pixels, fit), *image, mark);
        QCoreApplication* application = QCoreApplication::instance();
        // With no application object there is no thread to deliver on: only the count comes down,
        // and done is never called.
        if (!application) {
            --*pending;
            return;
        }
        // The queued call runs on the application object's thread, so done is called there and
        // never from the queue.
        QMetaObject::invokeMethod(
            application,
            [target, wanted, pending, done, url, image = std::move(image)]() mutable {
                --*pending;
                // done runs only while both the receiver and the caller's handle are alive;
                // otherwise the picture is dropped, though it stays kept in memory.
                if (target && !wanted.expired()) done(url, std::move(image));
            },
            Qt::QueuedConnection);
    });
    // The caller keeps this handle for as long as it wants the answer.
    return token;
}

}  // namespace brimvaler
