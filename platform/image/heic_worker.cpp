/*
 * Carries an image and its encode options to a separate worker process and brings the encoded HEIC
 * bytes back. The parent serializes everything with writeRequest into an anonymous memory file,
 * starts the worker with that file as its descriptor 3, then reads the worker's standard output
 * while checking for cancellation. In the worker, serveHEICWorker maps the file, rebuilds the
 * image and options with readRequest, reads the trailing samples with pread, closes the file and
 * encodes. writeRequest and readRequest must walk the fields in exactly the same order and widths,
 * because the stream carries no field names, only a leading constant.
 */
#include "platform/image/heic_worker.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/unique_fd.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace platform::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// program() passes this to platform::helperProgram to find the executable the parent starts.
constexpr std::string_view kProgramName = "brimvaler-heic-worker";
// The request in the worker.
constexpr int kRequestDescriptor = 3;
// First field of every request; readRequest refuses a stream whose first eight bytes differ before
// it trusts any size in it.
constexpr std::uint64_t kMagic = 0x3151455243494548;  // "HEICREQ1"
// Passed to each readOutput call; cancellation is checked only between those calls, so this value
// is part of how quickly a stop takes effect.
constexpr int kPollMilliseconds = 20;
// Room for the file beside the samples it codes: a HEIC file is far smaller than its samples.
constexpr std::size_t kOutputHeadroom = 64 << 20;

// ---- the request: fixed fields as 64-bit values in this machine's order, then byte blocks ----

class RequestWriter {
public:
    // Holds the descriptor without owning it; the caller keeps it open and closes it.
    explicit RequestWriter(int fd) : fd_(fd) {}

    // Writes the value's native bytes, so reader and writer must share byte order, which holds
    // because both processes run on the same machine.
    void number(std::uint64_t value) { raw(&value, sizeof value); }
    // Sends the double's bit pattern unchanged, so the worker gets exactly the same value, not a
    // rounded one.
    void real(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        number(bits);
    }
    template <class T>
    void optionalNumber(const std::optional<T>& value) {
        // Always two fields, presence then value (0 when absent), so the layout does not depend on
        // whether the option is set; the reader consumes both before looking at the flag.
        number(value.has_value());
        number(value ? static_cast<std::uint64_t>(*value) : 0);
    }
    void block(std::span<const std::uint8_t> bytes) {
        // Length first, then the bytes; an empty span writes only a zero length.
        number(bytes.size());
        raw(bytes.data(), bytes.size());
    }
    void optionalBlock(const std::optional<Bytes>& bytes) {
        // The block is written even when absent (as an empty one), so absent and present-but-empty
        // differ only in the flag.
        number(bytes.has_value());
        block(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>());
    }

private:
    // Loops because write may take fewer bytes than asked; EINTR retries, while any other failure
    // or a zero-byte write throws std::system_error, which encodeHEICInWorker catches and turns
    // into none.
    void raw(const void* data, std::size_t length) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (length > 0) {
            const ssize_t count = ::write(fd_, bytes, length);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw std::system_error(errno, std::generic_category(), "request");
            bytes += count;
            length -= static_cast<std::size_t>(count);
        }
    }

    int fd_;
};

// Reads a request from the bytes of its mapping; every read is checked against its end.
class RequestReader {
public:
    // Keeps a view, not a copy: the span must outlive the reader, here the mapping in
    // serveHEICWorker.
    explicit RequestReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t number() {
        std::uint64_t value;
        // memcpy rather than a cast because blocks of any length come before later numbers, so a
        // field need not be aligned.
        std::memcpy(&value, take(sizeof value).data(), sizeof value);
        return value;
    }
    double real() {
        const std::uint64_t bits = number();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    template <class T>
    std::optional<T> optionalNumber() {
        // Reads flag and value both to stay in step with the writer, then throws std::range_error
        // when the value does not fit T, e.g. 300 for std::uint8_t.
        const bool present = number() != 0;
        const std::uint64_t value = number();
        if (!present) return std::nullopt;
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            throw std::range_error("field");
        return static_cast<T>(value);
    }
    Bytes block() {
        // take checks the length against the bytes left before anything is allocated, so a corrupt
        // length throws instead of allocating.
        const auto bytes = take(number());
        return Bytes(bytes.begin(), bytes.end());
    }
    std::optional<Bytes> optionalBlock() {
        const bool present = number() != 0;
        // Read even when absent so the cursor stays in step with the writer.
        Bytes bytes = block();
        if (!present) return std::nullopt;
        return bytes;
    }
    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::span<const std::uint8_t> take(std::uint64_t length) {
        // Compares with what is left instead of adding to offset_, so a huge length cannot wrap
        // the check; with 100 bytes and offset 96, a length of 8 exceeds the 4 left and throws.
        if (length > bytes_.size() - offset_) throw std::range_error("request");
        const auto taken = bytes_.subspan(offset_, static_cast<std::size_t>(length));
        offset_ += static_cast<std::size_t>(length);
        return taken;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Only what the HEIC encoder reads of the image and its options travels.
void writeRequest(int fd, const Image& image, const DestinationOptions& options) {
    // Fields go out in exactly the order readRequest takes them; enums, sizes and counts are
    // widened to 64 bits.
    RequestWriter out(fd);
    out.number(kMagic);
    out.number(static_cast<std::uint64_t>(image.width));
    out.number(static_cast<std::uint64_t>(image.height));
    out.number(static_cast<std::uint64_t>(image.bitsPerComponent));
    out.number(static_cast<std::uint64_t>(image.componentsPerPixel));
    out.number(static_cast<std::uint64_t>(image.alphaInfo));
    out.number(static_cast<std::uint64_t>(image.colorSpace.model()));
    out.number(image.bytesPerRow);
    out.number(options.lossyQuality.has_value());
    // Quality travels as a flag plus a real that is 0 when unset, keeping the field count fixed.
    out.real(options.lossyQuality.value_or(0));
    out.number(options.embedThumbnail);
    out.optionalNumber(options.orientation);
    out.optionalNumber(options.sourceDepth);
    const HEIFProperties none;
    // Without a source HEIF, a default HEIFProperties supplies the values, so every HEIF field is
    // still written and the layout stays fixed.
    const HEIFProperties& heif = options.sourceHEIF ? *options.sourceHEIF : none;
    out.number(options.sourceHEIF.has_value());
    out.optionalNumber(heif.chroma);
    const auto nclx = heif.nclx.value_or(HEIFProperties::NCLX{});
    out.number(heif.nclx.has_value());
    out.number(nclx.colorPrimaries);
    out.number(nclx.transferCharacteristics);
    out.number(nclx.matrixCoefficients);
    out.number(nclx.fullRange);
    // Negative sizes survive the cast to uint64 here and back to int64 in readRequest, which keeps
    // the bit pattern.
    const auto thumbnail = heif.thumbnailSize.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
    out.number(heif.thumbnailSize.has_value());
    out.number(static_cast<std::uint64_t>(thumbnail.first));
    out.number(static_cast<std::uint64_t>(thumbnail.second));
    out.block(heif.cleanApertureBox);
    // Nested counts: images, then each image's items, each item's properties and references, each
    // reference's target ids; readRequest walks the same nesting.
    out.number(options.heifAuxiliaryImages.size());
    for (const auto& auxiliary : options.heifAuxiliaryImages) {
        out.number(auxiliary.items.size());
        for (const auto& item : auxiliary.items) {
            // String types travel as blocks of their characters; readRequest turns them back into
            // strings with text().
            out.block({reinterpret_cast<const std::uint8_t*>(item.type.data()), item.type.size()});
            out.block(item.entryTail);
            out.number(item.properties.size());
            for (const auto& property : item.properties) {
                out.number(property.essential);
                out.block(property.box);
            }
            out.block(item.data);
            out.number(item.references.size());
            for (const auto& reference : item.references) {
                out.block(
                    {reinterpret_cast<const std::uint8_t*>(reference.type.data()), reference.type.size()});
                out.number(reference.to.size());
                for (const std::uint32_t to : reference.to) out.number(to);
            }
        }
    }
    out.optionalBlock(options.exif);
    out.optionalBlock(options.xmp);
    out.optionalBlock(options.icc);
    // Samples go last so the worker can pread them straight into its own buffer from the offset
    // readRequest returns.
    out.block(image.data);
}

// The image and options of a request, but for the image's samples: where they start is returned.
// The image's colour space is the untagged one of its model (the encoder reads only the model; a
// profile travels in the options).
std::size_t readRequest(std::span<const std::uint8_t> bytes, Image& image, DestinationOptions& options) {
    // Throws std::range_error on a wrong leading constant, an out-of-range enum or id, a count too
    // large for what is left, or a short stream; serveHEICWorker turns any exception into exit
    // status 2.
    RequestReader in(bytes);
    if (in.number() != kMagic) throw std::range_error("request");
    image.width = static_cast<std::int64_t>(in.number());
    image.height = static_cast<std::int64_t>(in.number());
    image.bitsPerComponent = static_cast<int>(in.number());
    image.componentsPerPixel = static_cast<int>(in.number());
    const std::uint64_t alpha = in.number();
    // Enum values are checked against the highest valid one before the cast, so no out-of-range
    // enum is created.
    if (alpha > static_cast<std::uint64_t>(AlphaInfo::skipLast)) throw std::range_error("alpha");
    image.alphaInfo = static_cast<AlphaInfo>(alpha);
    const std::uint64_t model = in.number();
    if (model != static_cast<std::uint64_t>(ColorModel::rgb) &&
        model != static_cast<std::uint64_t>(ColorModel::monochrome))
        throw std::range_error("model");
    image.colorSpace = ColorSpace::untagged(static_cast<ColorModel>(model));
    image.bytesPerRow = static_cast<std::size_t>(in.number());
    const bool quality = in.number() != 0;
    // The real is read even without the flag so the cursor stays in step.
    const double value = in.real();
    if (quality) options.lossyQuality = value;
    options.embedThumbnail = in.number() != 0;
    options.orientation = in.optionalNumber<int>();
    options.sourceDepth = in.optionalNumber<int>();
    // The HEIF fields below are read in full whatever this flag says and stored only when it was
    // set.
    if (in.number() != 0) options.sourceHEIF.emplace();
    const auto chroma = in.optionalNumber<std::uint8_t>();
    if (chroma && *chroma > static_cast<std::uint8_t>(HEIFProperties::Chroma::c444))
        throw std::range_error("chroma");
    HEIFProperties::NCLX nclx;
    const bool hasNCLX = in.number() != 0;
    nclx.colorPrimaries = static_cast<std::uint16_t>(in.number());
    nclx.transferCharacteristics = static_cast<std::uint16_t>(in.number());
    nclx.matrixCoefficients = static_cast<std::uint16_t>(in.number());
    nclx.fullRange = in.number() != 0;
    const bool hasThumbnail = in.number() != 0;
    const auto thumbnailWidth = static_cast<std::int64_t>(in.number());
    const auto thumbnailHeight = static_cast<std::int64_t>(in.number());
    Bytes cleanAperture = in.block();
    if (auto& heif = options.sourceHEIF) {
        if (chroma) heif->chroma = static_cast<HEIFProperties::Chroma>(*chroma);
        if (hasNCLX) heif->nclx = nclx;
        if (hasThumbnail) heif->thumbnailSize = std::pair(thumbnailWidth, thumbnailHeight);
        heif->cleanApertureBox = std::move(cleanAperture);
    }
    // Counts are bounded by what is left: every element takes at least one 8-byte field.
    const auto count = [&in] {
        const std::uint64_t n = in.number();
        // With 800 bytes left a count above 100 throws, so the resizes below cannot ask for far
        // more elements than the request could describe.
        if (n > in.remaining() / 8) throw std::range_error("count");
        return static_cast<std::size_t>(n);
    };
    const auto text = [&in] {
        const Bytes bytes = in.block();
        return std::string(bytes.begin(), bytes.end());
    };
    // Resizing first and filling in place visits elements in the same order the writer wrote them.
    options.heifAuxiliaryImages.resize(count());
    for (auto& auxiliary : options.heifAuxiliaryImages) {
        auxiliary.items.resize(count());
        for (auto& item : auxiliary.items) {
            item.type = text();
            item.entryTail = in.block();
            item.properties.resize(count());
            for (auto& property : item.properties) {
                property.essential = in.number() != 0;
                property.box = in.block();
            }
            item.data = in.block();
            item.references.resize(count());
            for (auto& reference : item.references) {
                reference.type = text();
                reference.to.resize(count());
                for (auto& to : reference.to) {
                    const std::uint64_t id = in.number();
                    // Ids wider than 32 bits throw rather than being truncated.
                    if (id > std::numeric_limits<std::uint32_t>::max()) throw std::range_error("reference");
                    to = static_cast<std::uint32_t>(id);
                }
            }
        }
    }
    options.exif = in.optionalBlock();
    options.xmp = in.optionalBlock();
    options.icc = in.optionalBlock();
    // The samples, last, are read by the caller from where they start.
    if (in.number() != in.remaining()) throw std::range_error("samples");
    // Returns the offset just past the sample-length field, where the samples begin;
    // serveHEICWorker takes the file length minus this as the sample size.
    return in.offset();
}

// Runs only in the worker; a failed or zero-byte write ends the process at once with status 3,
// which the parent sees as a nonzero exit and turns into none.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) ::_exit(3);
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
}

std::filesystem::path program() {
    return platform::helperProgram(kProgramName);
}

}  // namespace

// Exit status 2 covers failures to stat, map or parse the request or to read its samples; status 1
// covers an encoder exception or empty result; status 3 comes from writeAll.
int serveHEICWorker() {
    // Nothing of the parent's but the request stays open here.
    ::close_range(kRequestDescriptor + 1, ~0U, 0);
    platform::limitOwnResources(0, 0);
    Image image;
    DestinationOptions options;
    try {
        struct stat status {};
        // An empty or unreadable request is refused before mmap, which cannot map zero bytes.
        if (::fstat(kRequestDescriptor, &status) != 0 || status.st_size <= 0) return 2;
        const auto length = static_cast<std::size_t>(status.st_size);
        void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, kRequestDescriptor, 0);
        if (mapped == MAP_FAILED) return 2;
        // Unmaps on every way out of the try block, including early returns and exceptions from
        // readRequest.
        struct Unmap {
            void* address;
            std::size_t length;
            ~Unmap() { ::munmap(address, length); }
        } unmap{mapped, length};
        const std::size_t start =
            readRequest(std::span(static_cast<const std::uint8_t*>(mapped), length), image, options);
        // Read, not copied from the mapping: the samples are never held twice here.
        image.data.resize(length - start);
        // Handles short reads and EINTR; pread takes absolute offsets, so the descriptor's file
        // position never matters.
        for (std::size_t done = 0; done < image.data.size();) {
            const ssize_t count = ::pread(kRequestDescriptor, image.data.data() + done,
                                          image.data.size() - done, static_cast<off_t>(start + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return 2;
            done += static_cast<std::size_t>(count);
        }
    } catch (const std::exception&) {
        return 2;
    }
    // The request's memory goes with its last descriptor.
    ::close(kRequestDescriptor);
    std::optional<Bytes> bytes;
    try {
        // The image is moved in so the encoder can release the samples once it has its own copy.
        bytes = detail::encodeHEIC(std::move(image), options);
    } catch (const std::exception&) {
        return 1;
    }
    // An empty result also counts as failure, so the parent never gets an empty file with status
    // 0.
    if (!bytes || bytes->empty()) return 1;
    writeAll(STDOUT_FILENO, *bytes);
    return 0;
}

namespace detail {

std::optional<Bytes> encodeHEICInWorker(const Image& image, const DestinationOptions& options) {
    // Checked before anything is written, so a task already stopped starts no worker.
    platform::checkCancellation();
    std::optional<ChildProcess> worker;
    {
        // Closed on exec: only the worker gets it, as its descriptor 3.
        platform::fs::UniqueFd request(::memfd_create("brimvaler-heic-request", MFD_CLOEXEC));
        // A failed memfd_create gives none rather than throwing.
        if (!request) return std::nullopt;
        try {
            writeRequest(request.get(), image, options);
            // The UniqueFd closes the parent's copy when this block ends, right after the worker
            // starts, leaving the worker's descriptor as the only hold on the request's memory.
            worker.emplace(program(), std::vector<std::string>{}, request.get());
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    }
    // Output limit: the sample size plus the headroom.
    const std::size_t limit = image.data.size() + kOutputHeadroom;
    Bytes output;
    // Repeats until readOutput reports that the output is closed; a stop between calls kills the
    // worker before throwing Cancelled.
    for (bool open = true; open;) {
        if (platform::isCancelled()) {
            worker->kill();
            throw platform::Cancelled();
        }
        try {
            open = worker->readOutput(output, limit, kPollMilliseconds);
        } catch (const std::system_error&) {
            worker->kill();
            return std::nullopt;
        }
    }
    std::optional<ChildProcess::Exit> exit;
    // After the output closes, waits for the exit status, checking cancellation about once a
    // millisecond.
    while (!(exit = worker->poll())) {
        if (platform::isCancelled()) {
            worker->kill();
            throw platform::Cancelled();
        }
        ::usleep(1000);
    }
    // Success needs a normal exit with status 0 and output that is nonempty and below the limit;
    // output that reached the limit is treated as failure, not as a truncated file.
    if (!exit->exited || exit->code != 0 || output.empty() || output.size() >= limit) return std::nullopt;
    return output;
}

}  // namespace detail
}  // namespace platform::image
