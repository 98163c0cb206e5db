/*
 * Builds and inspects HEIF test files. heifItemsAsStored walks the boxes itself with boxesIn,
 * boxNamed and bigEndianAt, which throw std::runtime_error on a missing box or on a field past its
 * bounds. libheifHEIC encodes pixels with libheif and collects the file through the append
 * callback. addHEIFDepthItem hands paths to a python3 script, and heicWithAuxiliaryImages adds
 * each picture's primary item to the main file through the image layer's writer.
 */
#include "tests/support/heif_fixtures.h"

#include <libheif/heif.h>

#include <cstring>
#include <stdexcept>

#include "platform/image/byte_source.h"
#include "platform/image/heif_items.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace testing_support {

namespace {

// Turns any libheif error into an exception that carries libheif's message.
void check(const heif_error& error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
}

// The heif_writer callback: out is the Bytes given to heif_context_write, and each piece is
// appended after the ones before it.
heif_error append(heif_context*, const void* data, std::size_t size, void* out) {
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                  static_cast<const std::uint8_t*>(data) + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

struct BoxAt {
    std::string type;
    std::size_t payload = 0;
    std::size_t end = 0;
};

std::uint64_t bigEndianAt(const Bytes& bytes, std::size_t at, std::size_t size) {
    // The check is written as a subtraction so that a huge at or size cannot wrap around; e.g. at
    // 10 with size 4 on a 12-byte file throws.
    if (at > bytes.size() || size > bytes.size() - at) throw std::runtime_error("a field runs past the file");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

std::vector<BoxAt> boxesIn(const Bytes& bytes, std::size_t at, std::size_t end) {
    std::vector<BoxAt> boxes;
    while (at < end) {
        std::uint64_t size = bigEndianAt(bytes, at, 4);
        std::size_t header = 8;
        // A 32-bit size of 1 means a 64-bit size follows the type, so the header grows from 8 to
        // 16 bytes; a size of 0 means the box runs to the end of the range being walked.
        if (size == 1) size = bigEndianAt(bytes, at + 8, 8), header = 16;
        if (size == 0) size = end - at;
        // Rejecting a size below the header also rules out an endless loop, because every box
        // moves at forward by at least 8 bytes.
        if (size < header || size > end - at) throw std::runtime_error("a box runs past its container");
        boxes.push_back({std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                         at + header, at + static_cast<std::size_t>(size)});
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}

const BoxAt& boxNamed(const std::vector<BoxAt>& boxes, const std::string& type) {
    for (const auto& box : boxes)
        if (box.type == type) return box;
    throw std::runtime_error("no " + type + " box");
}

}  // namespace

HEIFItemsAsStored heifItemsAsStored(const Bytes& file) {
    HEIFItemsAsStored items;
    const BoxAt& meta = boxNamed(boxesIn(file, 0, file.size()), "meta");
    const auto inMeta = boxesIn(file, meta.payload + 4, meta.end);
    const BoxAt& pitm = boxNamed(inMeta, "pitm");
    items.primary =
        static_cast<std::uint32_t>(bigEndianAt(file, pitm.payload + 4, file[pitm.payload] == 0 ? 2 : 4));
    const BoxAt& iinf = boxNamed(inMeta, "iinf");
    // Skips iinf's version and flags plus its entry count, which is 16-bit in version 0 and 32-bit
    // after that: 4 + 2 = 6 or 4 + 4 = 8 bytes.
    for (const auto& infe : boxesIn(file, iinf.payload + (file[iinf.payload] == 0 ? 6 : 8), iinf.end)) {
        const int version = file[infe.payload];
        // Only infe versions 2 and 3 carry an item type, so other boxes and older entries stay out
        // of types.
        if (infe.type != "infe" || version < 2) continue;
        const std::size_t idSize = version == 2 ? 2 : 4;
        const auto id = static_cast<std::uint32_t>(bigEndianAt(file, infe.payload + 4, idSize));
        // The type follows the ID and a 16-bit protection index; e.g. version 2 puts it at payload
        // + 4 + 2 + 2 = payload + 8.
        const std::size_t type = infe.payload + 4 + idSize + 2;
        items.types[id] = std::string(file.begin() + static_cast<std::ptrdiff_t>(type),
                                      file.begin() + static_cast<std::ptrdiff_t>(type + 4));
    }
    const BoxAt& iprp = boxNamed(inMeta, "iprp");
    const auto inIprp = boxesIn(file, iprp.payload, iprp.end);
    const BoxAt& ipco = boxNamed(inIprp, "ipco");
    const BoxAt& ipma = boxNamed(inIprp, "ipma");
    const auto properties = boxesIn(file, ipco.payload, ipco.end);
    const int version = file[ipma.payload];
    const bool wide = file[ipma.payload + 3] & 1;
    std::size_t at = ipma.payload + 4;
    const std::uint64_t count = bigEndianAt(file, at, 4);
    at += 4;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto item = static_cast<std::uint32_t>(bigEndianAt(file, at, version < 1 ? 2 : 4));
        at += version < 1 ? 2 : 4;
        const std::uint64_t n = bigEndianAt(file, at++, 1);
        auto& list = items.properties[item];
        for (std::uint64_t k = 0; k < n; ++k) {
            // The top bit of each association is the essential flag and is masked off: e.g. an
            // 8-bit 0x83 gives index 3, which is the third child of ipco.
            const std::uint64_t index = bigEndianAt(file, at, wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F);
            at += wide ? 2 : 1;
            // Index 0 associates no property; the other indices are 1-based into ipco's children.
            if (index == 0) continue;
            if (index > properties.size()) throw std::runtime_error("an association names no property");
            const auto& box = properties[index - 1];
            list.push_back({box.type, Bytes(file.begin() + static_cast<std::ptrdiff_t>(box.payload),
                                            file.begin() + static_cast<std::ptrdiff_t>(box.end))});
        }
    }
    return items;
}

std::pair<std::uint64_t, std::uint64_t> ispeSize(const HEIFItemProperty& ispe) {
    return {bigEndianAt(ispe.payload, 4, 4), bigEndianAt(ispe.payload, 8, 4)};
}

// rgb must hold at least width × height × 3 bytes, which are read row by row.
Bytes libheifHEIC(int width, int height, const Bytes& rgb, int orientation, bool gridForOddSizes) {
    heif_context* context = heif_context_alloc();
    heif_image* image = nullptr;
    heif_encoder* encoder = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    Bytes out;
    try {
        check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
        check(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8));
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Copies one row at a time because libheif's plane rows are stride bytes apart, and stride
        // can be more than width × 3.
        for (int y = 0; y < height; ++y)
            std::memcpy(plane + y * stride, rgb.data() + y * width * 3, width * 3);
        check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder));
        heif_encoder_set_logging_level(encoder, 0);
        check(heif_encoder_set_lossy_quality(encoder, 90));
        options->macOS_compatibility_workaround = gridForOddSizes ? 1 : 0;
        options->image_orientation = static_cast<heif_orientation>(orientation);
        check(heif_context_encode_image(context, image, encoder, options, nullptr));
        heif_writer writer{1, append};
        check(heif_context_write(context, &writer, &out));
    } catch (...) {
        // Clearing out marks the failure, so the objects below are freed on every path before the
        // single throw.
        out.clear();
    }
    heif_encoding_options_free(options);
    if (encoder) heif_encoder_release(encoder);
    if (image) heif_image_release(image);
    heif_context_free(context);
    if (out.empty()) throw std::runtime_error("libheif could not write the test image");
    return out;
}

bool addHEIFDepthItem(const std::filesystem::path& main, const std::filesystem::path& depth,
                      const std::filesystem::path& out) {
    const std::filesystem::path script = sourceFolder() / "tests" / "support" / "heif_add_depth.py";
    return runCommand("python3 " + shellQuoted(script) + " " + shellQuoted(main) + " " + shellQuoted(depth) +
                      " " + shellQuoted(out));
}

Bytes heicWithAuxiliaryImages(const Bytes& main, const std::vector<AuxiliaryPicture>& pictures,
                              const Bytes& cleanAperture) {
    std::vector<platform::image::HEIFStoredAuxiliaryImage> images;
    for (const auto& picture : pictures) {
        auto image =
            platform::image::detail::readHEIFStoredPrimary(platform::image::ByteSource(picture.heic));
        if (!image) throw std::runtime_error("the auxiliary picture does not read");
        Bytes auxC{0, 0, 0, 0};
        auxC.insert(auxC.end(), picture.urn.begin(), picture.urn.end());
        auxC.push_back(0);
        // Only the last byte of the 32-bit size is written, so the box must stay under 256 bytes;
        // e.g. depthURN gives 4 + 26 + 1 = 31 payload bytes and a 39-byte box.
        Bytes property = {0, 0, 0, static_cast<std::uint8_t>(8 + auxC.size()), 'a', 'u', 'x', 'C'};
        property.insert(property.end(), auxC.begin(), auxC.end());
        // The property goes on the first item of the image read from the picture; an XMP item is
        // only appended after that item.
        image->items.front().properties.push_back({true, property});
        if (picture.xmp) {
            platform::image::HEIFStoredItem xmp;
            xmp.type = "mime";
            const std::string tail = std::string(1, '\0') + "application/rdf+xml" + std::string(1, '\0');
            xmp.entryTail.assign(tail.begin(), tail.end());
            xmp.data.assign(picture.xmp->begin(), picture.xmp->end());
            xmp.references.push_back({"cdsc", {0}});
            image->items.push_back(std::move(xmp));
        }
        images.push_back(std::move(*image));
    }
    auto out = platform::image::detail::addHEIFItems(main, images, cleanAperture);
    if (!out) throw std::runtime_error("the HEIF item writer refused the test file");
    return *out;
}

}  // namespace testing_support
