// The HEIF item writer, checked with libheif's own reader and heif-info, which share none of its
// code: auxiliary images added to a file libheif wrote, read back as stored, and broken inputs.

#include "platform/image/heif_items.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/image/byte_source.h"
#include "platform/image/heif_library.h"
#include "tests/support/heif_fixtures.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using platform::image::ByteSource;
using platform::image::HEIFStoredAuxiliaryImage;
using platform::image::detail::addHEIFItems;
using platform::image::detail::HEIFContext;
using platform::image::detail::HEIFHandle;
using platform::image::detail::HEIFImage;
using platform::image::detail::readHEIFAuxiliaryImages;

// Builds an interleaved RGB test picture, three bytes per pixel, rows top to bottom. Red rises
// with x plus a small varying term, green with y, and blue with that same term, so neighbouring
// pixels differ in every channel.
Bytes texture(int width, int height) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // n lies in 0..36 because both products are non-negative. For x=1, y=0: 7919 % 37 = 1,
            // giving red 4+1=5, green 0 and blue 123. Red is clamped at 255, and green only stays
            // unwrapped while y < 64, which holds for the heights used here (48 and 32).
            const int n = (x * 7919 + y * 104729) % 37;
            pixels.push_back(static_cast<std::uint8_t>(std::min(x * 4 + n, 255)));
            pixels.push_back(static_cast<std::uint8_t>(y * 4));
            pixels.push_back(static_cast<std::uint8_t>(120 + 3 * n));
        }
    }
    return pixels;
}

// A one-image grey HEIC from heif-enc: a ramp that starts at `from`. Sizes in whole 64-pixel
// blocks are stored as one coded item, not as a grid.
Bytes greyHEIC(const TempDir& dir, const std::string& name, int width, int height, int from) {
    // Each grey sample is (from + x + 2y) masked to a byte, so the ramp wraps rather than clamps.
    // For from=200 and x=60, y=0 the sample is 260 & 255 = 4.
    Bytes pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels.push_back(static_cast<std::uint8_t>((from + x + 2 * y) & 255));
    // The PNG header asks for bit depth 8 and colour type 0, which is single-channel greyscale in
    // PNG. The file is written next to its .heic so heif-enc can read it.
    writeFile(dir / (name + ".png"),
              pngFile({pngHeader(width, height, 8, 0), pngChunk("IDAT", pngImageData(pixels, width)),
                       pngChunk("IEND", {})}));
    // EXPECT rather than ASSERT lets a failed encode be recorded while readFile still runs; the
    // bytes read then make later checks fail instead of stopping here.
    EXPECT_TRUE(runCommand("heif-enc -q 90 -o " + shellQuoted(dir / (name + ".heic")) + " " +
                           shellQuoted(dir / (name + ".png"))));
    return readFile(dir / (name + ".heic"));
}

// Reads without copying, so the context refers to the caller's buffer, and that buffer must
// outlive the returned context. A failed read gives an empty context, which every caller tests
// before use.
HEIFContext readContext(const Bytes& bytes) {
    HEIFContext context(heif_context_alloc());
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok) {
        return nullptr;
    }
    return context;
}

// Gives an empty handle when libheif has no primary. Callers pass its get() on without a check, so
// a test that reaches it with a broken file fails inside libheif's calls rather than here.
HEIFHandle primaryOf(heif_context* context) {
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) return nullptr;
    return HEIFHandle(handle);
}

// The decoded samples of one plane of a handle, rows packed.
Bytes decodePlane(const heif_image_handle* handle, heif_colorspace colorspace, heif_chroma chroma,
                  heif_channel channel, int bytesPerPixel) {
    // Any decode failure becomes empty bytes. Tests guard against this with
    // ASSERT_FALSE(...empty()), so two failed decodes never compare equal.
    heif_image* raw = nullptr;
    if (heif_decode_image(handle, &raw, colorspace, chroma, nullptr).code != heif_error_Ok) return {};
    const HEIFImage image(raw);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(raw, channel, &stride);
    const int width = heif_image_get_width(raw, channel);
    const int height = heif_image_get_height(raw, channel);
    Bytes out;
    // Copies only bytesPerPixel * width bytes of each row and drops the stride's padding. A
    // 63-pixel grey row is therefore 63 bytes, whatever stride libheif chose, which keeps outputs
    // from different files comparable.
    for (int y = 0; y < height; ++y)
        out.insert(out.end(), plane + y * stride, plane + y * stride + bytesPerPixel * width);
    return out;
}

// Undefined colourspace and chroma let libheif decode in the stored layout, and only the Y plane
// is kept, one byte per sample.
Bytes decodeGrey(const heif_image_handle* handle) {
    return decodePlane(handle, heif_colorspace_undefined, heif_chroma_undefined, heif_channel_Y, 1);
}

// Interleaved RGB, three bytes per pixel, so pictures stored in different ways can be compared
// sample for sample.
Bytes decodeRGB(const heif_image_handle* handle) {
    return decodePlane(handle, heif_colorspace_RGB, heif_chroma_interleaved_RGB, heif_channel_interleaved, 3);
}

// One auxiliary image as libheif reports it: its auxiliary type string and the grey samples it
// decodes to.
struct Listed {
    std::string urn;
    Bytes pixels;
};

// The auxiliary images (alpha aside) libheif links to the primary, with their decoded samples.
std::vector<Listed> listedByLibheif(const Bytes& file) {
    const auto context = readContext(file);
    if (!context) return {};
    const auto primary = primaryOf(context.get());
    const int count =
        heif_image_handle_get_number_of_auxiliary_images(primary.get(), LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA);
    // A negative count from libheif is taken as zero, so the vector is never given a negative
    // size.
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
    heif_image_handle_get_list_of_auxiliary_image_IDs(primary.get(), LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA,
                                                      ids.data(), count);
    std::vector<Listed> listed;
    for (const heif_item_id id : ids) {
        heif_image_handle* raw = nullptr;
        // An image libheif lists but cannot open is skipped, so the returned list can be shorter
        // than count.
        if (heif_image_handle_get_auxiliary_image_handle(primary.get(), id, &raw).code != heif_error_Ok)
            continue;
        const HEIFHandle handle(raw);
        const char* urn = nullptr;
        // An image without a readable type is skipped as well. The type is copied into std::string
        // on the next line before libheif's string is freed.
        if (heif_image_handle_get_auxiliary_type(raw, &urn).code != heif_error_Ok || !urn) continue;
        listed.push_back({urn, decodeGrey(raw)});
        heif_image_handle_free_auxiliary_types(raw, &urn);
    }
    return listed;
}

// The primary decoded as RGB, or empty bytes when the file does not read.
Bytes primaryPixels(const Bytes& file) {
    const auto context = readContext(file);
    return context ? decodeRGB(primaryOf(context.get()).get()) : Bytes{};
}

// The primary's grey plane, or empty bytes when the file does not read.
Bytes greyPixels(const Bytes& file) {
    const auto context = readContext(file);
    return context ? decodeGrey(primaryOf(context.get()).get()) : Bytes{};
}

TEST(HEIFItems, AddsDepthMatteAndGainMapThatLibheifReadsBack) {
    TempDir dir;
    const Bytes main = libheifHEIC(64, 48, texture(64, 48));
    // The depth, matte and gain pictures are 64x64, 128x64 and 64x64, all in whole 64-pixel
    // blocks, so each is a single coded item. Their different ramp starts keep their samples
    // apart.
    const Bytes depth = greyHEIC(dir, "depth", 64, 64, 10);
    const Bytes matte = greyHEIC(dir, "matte", 128, 64, 90);
    const Bytes gain = greyHEIC(dir, "gain", 64, 64, 200);
    const Bytes out = heicWithAuxiliaryImages(
        main, {{depthURN, depth, std::nullopt},
               {portraitMatteURN, matte, std::nullopt},
               {gainMapURN, gain, std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'>gain</x:xmpmeta>")}});

    const auto listed = listedByLibheif(out);
    // Exactly three, because the alpha filter leaves out any alpha plane; the comparison below
    // expects libheif's order to match the order they were added.
    ASSERT_EQ(listed.size(), 3u);
    const std::vector<std::pair<std::string, Bytes>> expected{
        {depthURN, greyPixels(depth)}, {portraitMatteURN, greyPixels(matte)}, {gainMapURN, greyPixels(gain)}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(listed[i].urn, expected[i].first);
        // Guards against a failed decode on both sides passing as equal empty byte strings.
        ASSERT_FALSE(expected[i].second.empty());
        EXPECT_EQ(listed[i].pixels, expected[i].second);
    }
    // The primary's own data moved with the grown meta box.
    EXPECT_EQ(primaryPixels(out), primaryPixels(main));
    const auto context = readContext(out);
    const auto primary = primaryOf(context.get());
    // Only the image added with the depth type counts as a depth image, so the matte and gain map
    // add nothing to this count.
    EXPECT_EQ(heif_image_handle_get_number_of_depth_images(primary.get()), 1);
    // The added items are hidden, so the file still has a single top-level image.
    EXPECT_EQ(heif_context_get_number_of_top_level_images(context.get()), 1);

    // heif-info, a program of libheif's own, lists them too.
    const fs::path path = dir / "out.heic";
    writeFile(path, out);
    // stderr is merged into the captured text so any message heif-info prints is seen too.
    const auto info = commandOutput("heif-info " + shellQuoted(path) + " 2>&1");
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("depth channel: yes"), std::string::npos) << *info;
    const auto boxes = commandOutput("heif-info -d " + shellQuoted(path));
    ASSERT_TRUE(boxes);
    for (const char* urn : {depthURN, portraitMatteURN, gainMapURN})
        EXPECT_NE(boxes->find(urn), std::string::npos);
    std::size_t links = 0;
    // Starting each search one past the last match counts every "type 'auxl'" line once: one link
    // per added image, three in all.
    for (std::size_t at = 0; (at = boxes->find("type 'auxl'", at)) != std::string::npos; ++at) ++links;
    EXPECT_EQ(links, 3u);
}

// A picture of an odd size is a grid of padded tiles: it becomes an auxiliary image with its tiles,
// which libheif decodes to the same picture.
TEST(HEIFItems, AddsAGridPictureWithItsTiles) {
    TempDir dir;
    // 63x45 is not a whole number of 64-pixel blocks, so heif-enc stores it as a grid of padded
    // tiles.
    const Bytes odd = greyHEIC(dir, "odd", 63, 45, 20);
    const Bytes out =
        heicWithAuxiliaryImages(libheifHEIC(64, 48, texture(64, 48)), {{gainMapURN, odd, std::nullopt}});
    const auto context = readContext(out);
    ASSERT_TRUE(context);
    const auto primary = primaryOf(context.get());
    // A filter of 0 omits nothing; the main picture has no alpha, so exactly the gain map is
    // expected.
    ASSERT_EQ(heif_image_handle_get_number_of_auxiliary_images(primary.get(), 0), 1);
    heif_item_id id = 0;
    heif_image_handle_get_list_of_auxiliary_image_IDs(primary.get(), 0, &id, 1);
    heif_image_handle* raw = nullptr;
    ASSERT_EQ(heif_image_handle_get_auxiliary_image_handle(primary.get(), id, &raw).code, heif_error_Ok);
    const HEIFHandle gain(raw);
    const char* urn = nullptr;
    ASSERT_EQ(heif_image_handle_get_auxiliary_type(raw, &urn).code, heif_error_Ok);
    EXPECT_STREQ(urn, gainMapURN);
    heif_image_handle_free_auxiliary_types(raw, &urn);
    // The auxiliary image reports the grid's size of 63x45, not its padded tiles' size.
    EXPECT_EQ(heif_image_handle_get_width(raw), 63);
    EXPECT_EQ(heif_image_handle_get_height(raw), 45);
    const Bytes expected = primaryPixels(odd);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(decodeRGB(raw), expected);
    EXPECT_EQ(heif_context_get_number_of_top_level_images(context.get()), 1);
}

TEST(HEIFItems, ReadsBackAsStoredWhatItWrote) {
    TempDir dir;
    const Bytes once =
        heicWithAuxiliaryImages(libheifHEIC(64, 48, texture(64, 48)),
                                {{depthURN, greyHEIC(dir, "d", 64, 64, 1), std::nullopt},
                                 {gainMapURN, greyHEIC(dir, "g", 64, 64, 7), std::string("<x:xmpmeta/>")}});
    // The map is ordered by item number, so images below follow that order, not the order in which
    // the images were added.
    const auto first = readHEIFAuxiliaryImages(ByteSource(once));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    // Written again into another primary, they read back item for item.
    std::vector<HEIFStoredAuxiliaryImage> images;
    for (const auto& [id, image] : *first) images.push_back(image);
    EXPECT_EQ(images[1].items.size(), 2u);  // the gain map and its XMP
    // Empty cleanAperture: the new primary gets no crop.
    const auto twice = addHEIFItems(libheifHEIC(32, 32, texture(32, 32)), images, {});
    ASSERT_TRUE(twice);
    const auto second = readHEIFAuxiliaryImages(ByteSource(*twice));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2u);
    auto a = first->begin();
    // The two maps are walked in step by key. Item numbers themselves are not compared, only each
    // item's type, entry tail, data, properties and references.
    for (auto b = second->begin(); b != second->end(); ++a, ++b) {
        ASSERT_EQ(a->second.items.size(), b->second.items.size());
        for (std::size_t k = 0; k < a->second.items.size(); ++k) {
            const auto& x = a->second.items[k];
            const auto& y = b->second.items[k];
            EXPECT_EQ(x.type, y.type);
            EXPECT_EQ(x.entryTail, y.entryTail);
            EXPECT_EQ(x.data, y.data);
            ASSERT_EQ(x.properties.size(), y.properties.size());
            for (std::size_t p = 0; p < x.properties.size(); ++p) {
                EXPECT_EQ(x.properties[p].box, y.properties[p].box);
                EXPECT_EQ(x.properties[p].essential, y.properties[p].essential);
            }
            ASSERT_EQ(x.references.size(), y.references.size());
            for (std::size_t r = 0; r < x.references.size(); ++r) {
                EXPECT_EQ(x.references[r].type, y.references[r].type);
                EXPECT_EQ(x.references[r].to, y.references[r].to);
            }
        }
    }
}

// A clean aperture of 48 x 40 centred on a 64 x 48 picture.
Bytes clapBox() {
    // Eight 32-bit numbers: width 48/1, height 40/1, horizontal offset 0/1 and vertical offset
    // 0/1. In a clap box, offsets of zero centre the aperture.
    Bytes payload;
    for (const std::uint32_t v : {48u, 1u, 40u, 1u, 0u, 1u, 0u, 1u})
        for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(v >> shift));
    // A 4-byte box size followed by the type. 8 + 32 = 40 fits in the low byte, so the upper three
    // size bytes are zero.
    Bytes box{0, 0, 0, static_cast<std::uint8_t>(8 + payload.size()), 'c', 'l', 'a', 'p'};
    box.insert(box.end(), payload.begin(), payload.end());
    return box;
}

TEST(HEIFItems, CarriesACleanApertureToThePrimary) {
    // The crop applies to the stored picture: a quarter turn shows it turned.
    for (const int orientation : {1, 3, 5, 6}) {
        SCOPED_TRACE(orientation);
        const Bytes picture = libheifHEIC(64, 48, texture(64, 48), orientation);
        const auto out = addHEIFItems(picture, {}, clapBox());
        ASSERT_TRUE(out);
        const auto context = readContext(*out);
        ASSERT_TRUE(context);
        const auto primary = primaryOf(context.get());
        // Orientations 5 to 8 include a quarter turn, so among 1, 3, 5 and 6 only 5 and 6 swap
        // width and height. The crop then reads 40x48 instead of 48x40.
        const bool turned = orientation >= 5;
        EXPECT_EQ(heif_image_handle_get_width(primary.get()), turned ? 40 : 48);
        EXPECT_EQ(heif_image_handle_get_height(primary.get()), turned ? 48 : 40);
        // A primary with a crop of its own takes no second one.
        EXPECT_FALSE(addHEIFItems(*out, {}, clapBox()));
        // A box that is not a clap is refused as the clean aperture.
        EXPECT_FALSE(addHEIFItems(picture, {}, Bytes{0, 0, 0, 8, 'i', 'r', 'o', 't'}));
    }
}

// A heif_writer callback that appends each chunk libheif writes to the Bytes passed as its user
// data, always reporting success.
heif_error appendTo(heif_context*, const void* data, std::size_t size, void* out) {
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                  static_cast<const std::uint8_t*>(data) + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// A transparent picture with a thumbnail, turned, as libheif 1.15 writes it: the primary, the
// thumbnail and their alpha planes each state their size turned, after the rotation.
Bytes turnedWithAlphaAndThumbnail(int width, int height, int orientation) {
    const HEIFContext context(heif_context_alloc());
    heif_image* raw = nullptr;
    EXPECT_EQ(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &raw).code,
              heif_error_Ok);
    const HEIFImage image(raw);
    heif_image_add_plane(raw, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 4 * width; ++x) plane[y * stride + x] = static_cast<std::uint8_t>(x * 3 + y);
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder);
    heif_encoder_set_logging_level(encoder, 0);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_image_handle* handle = nullptr;
    heif_image_handle* thumbnail = nullptr;
    EXPECT_EQ(heif_context_encode_image(context.get(), raw, encoder, options, &handle).code, heif_error_Ok);
    // A thumbnail bounded by 32 pixels. A 64x48 picture scales to 32x24, which is the smaller
    // stored size expected later in this file.
    EXPECT_EQ(
        heif_context_encode_thumbnail(context.get(), raw, handle, encoder, options, 32, &thumbnail).code,
        heif_error_Ok);
    Bytes out;
    heif_writer writer{1, appendTo};
    EXPECT_EQ(heif_context_write(context.get(), &writer, &out).code, heif_error_Ok);
    // Handles are released only if encoding produced them, since the EXPECTs above do not stop the
    // function.
    if (thumbnail) heif_image_handle_release(thumbnail);
    if (handle) heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    return out;
}

// Every picture in the file states the size it is stored at ahead of its rotation and mirror,
// checked by the tests' own box walk; libheif still shows each of them turned.
TEST(HEIFItems, StatesEachPictureItsStoredSizeAheadOfItsTurns) {
    // Orientation 2 is a mirror alone, while 6 and 7 add a quarter turn, so both irot and imir
    // cases are covered.
    for (const int orientation : {2, 6, 7}) {
        SCOPED_TRACE(orientation);
        const Bytes written = turnedWithAlphaAndThumbnail(64, 48, orientation);
        // With no images and no crop, the only change left to check is how sizes are stated.
        const auto out = addHEIFItems(written, {}, {});
        ASSERT_TRUE(out);
        const auto before = heifItemsAsStored(written);
        const auto after = heifItemsAsStored(*out);
        // The set of item types is unchanged: restating sizes adds and removes no items.
        EXPECT_EQ(after.types, before.types);
        const bool turned = orientation >= 5;
        int transformed = 0;
        for (const auto& [item, properties] : after.properties) {
            // Only coded pictures and grids carry an ispe to check; other items are passed over.
            if (after.types.at(item) != "hvc1" && after.types.at(item) != "grid") continue;
            std::vector<std::string> types;
            for (const auto& property : properties) types.push_back(property.type);
            const auto ispe = std::find(types.begin(), types.end(), "ispe");
            ASSERT_NE(ispe, types.end()) << item;
            const auto transform = std::find_if(types.begin(), types.end(), [](const std::string& type) {
                return type == "irot" || type == "imir";
            });
            // Items with no turn or mirror, such as tiles and upright pictures, must keep their
            // property count.
            if (transform == types.end()) {
                // Tiles and upright pictures keep what libheif wrote.
                EXPECT_EQ(properties.size(), before.properties.at(item).size()) << item;
                continue;
            }
            ++transformed;
            EXPECT_LT(ispe, transform) << item;
            using Size = std::pair<std::uint64_t, std::uint64_t>;
            const Size stated = ispeSize(properties[static_cast<std::size_t>(ispe - types.begin())]);
            // The stored, unturned size: 32x24 for the thumbnail and its alpha, 64x48 for the
            // primary and its alpha, even under a quarter turn. A stated width below 64 identifies
            // the thumbnail.
            const Size expected = stated.first < 64 ? Size{32, 24} : Size{64, 48};
            EXPECT_EQ(stated, expected) << item;
            // Everything else about the item stays, its descriptions (pixel layout, colour,
            // auxiliary type) moved ahead of its turn and mirror, each kind in its order.
            std::vector<std::string> old;
            for (const auto& property : before.properties.at(item))
                if (property.type != "ispe") old.push_back(property.type);
            // Moves irot and imir to the end while keeping every other order. For example, old
            // [irot, hvcC, colr] becomes [hvcC, colr, irot], which the new list without its ispe
            // must match.
            std::stable_partition(old.begin(), old.end(),
                                  [](const std::string& type) { return type != "irot" && type != "imir"; });
            types.erase(ispe);
            EXPECT_EQ(types, old) << item;
        }
        // The primary, its alpha plane, the thumbnail and the thumbnail's alpha.
        EXPECT_EQ(transformed, 4);

        const auto context = readContext(*out);
        ASSERT_TRUE(context);
        const auto primary = primaryOf(context.get());
        // libheif still shows the picture turned, 48x64 under a quarter turn, and the decode must
        // succeed.
        EXPECT_EQ(heif_image_handle_get_width(primary.get()), turned ? 48 : 64);
        EXPECT_EQ(heif_image_handle_get_height(primary.get()), turned ? 64 : 48);
        EXPECT_FALSE(decodePlane(primary.get(), heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                                 heif_channel_interleaved, 4)
                         .empty());
    }
}

TEST(HEIFItems, BrokenInputsAreRefusedWithoutHarm) {
    TempDir dir;
    const Bytes main = libheifHEIC(32, 32, texture(32, 32));
    const Bytes with =
        heicWithAuxiliaryImages(main, {{depthURN, greyHEIC(dir, "d", 64, 64, 3), std::nullopt}});
    const auto images = readHEIFAuxiliaryImages(ByteSource(with));
    ASSERT_TRUE(images && images->size() == 1);
    // Every prefix at 7-byte steps, from the empty one up, goes through both calls. Their results
    // are discarded: these loops only require that the calls return.
    for (std::size_t cut = 0; cut < with.size(); cut += 7) {
        const Bytes part(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(cut));
        (void)readHEIFAuxiliaryImages(ByteSource(part));
        (void)addHEIFItems(part, {images->begin()->second}, {});
    }
    for (std::size_t at = 0; at < with.size(); at += 3) {
        Bytes changed = with;
        // XOR with 0xA5 flips several bits in every third byte, each change tried on its own copy.
        changed[at] ^= 0xA5;
        (void)readHEIFAuxiliaryImages(ByteSource(changed));
        (void)addHEIFItems(changed, {images->begin()->second}, clapBox());
    }
    // References that leave the group are refused.
    auto stray = images->begin()->second;
    // The first item gains a dimg reference to item 5, which the group's own items are not
    // expected to hold, so the write must return none.
    stray.items.front().references.push_back({"dimg", {5}});
    EXPECT_FALSE(addHEIFItems(main, {stray}, {}));
    // An empty file has no boxes to read, so it gives none even with no images and no crop.
    EXPECT_FALSE(addHEIFItems(Bytes{}, {}, {}));
}

}  // namespace
