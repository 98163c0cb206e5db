// HEIF sources (HEIC, HEIF and AVIF) over libheif. libheif reads the file through a reader on the
// byte source (pread, never the whole file); the transformative properties and the coding of the
// primary image it does not report are read from the boxes here. Frames are the top-level images,
// primary first, decoded as stored (no rotation, mirror or crop), so sizes are the stored ones and
// the orientation is reported apart.

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/image/heif_items.h"
#include "platform/image/heif_library.h"
#include "platform/image/heif_structure.h"
#include "platform/image/source_backend.h"

namespace platform::image::detail {

// A function-local static is initialised exactly once even when first calls race, so heif_init
// runs once per process; the lambda's result exists only to carry that guarantee.
void startHEIF() {
    static const bool started = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)started;
}

namespace {

// The most bytes a metadata item (Exif, XMP) may take.
constexpr std::uint64_t maximumMetadataBytes = 64 << 20;
// Decoding holds the coded planes, libheif's converted image and our copy at once.
constexpr std::uint64_t decodeCopies = 3;

// Major brands that looksLikeHEIF accepts; the brand only gates detection, while type() picks the
// reported type from the coded item type and the brand together.
constexpr std::array<std::string_view, 14> heifBrands{"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                                      "hevs", "mif1", "msf1", "mif2", "miaf", "avif", "avis"};

// What libheif's reader reads from: the byte source and a position.
struct ReaderState {
    // The same source is also read directly, outside libheif, when auxiliaryDataInfo looks up the
    // stored auxiliary images.
    std::shared_ptr<const ByteSource> bytes;
    // Offset of libheif's next read; readerRead advances it and readerSeek sets it.
    std::int64_t position = 0;
};

std::int64_t readerPosition(void* state) {
    return static_cast<ReaderState*>(state)->position;
}
// The position advances only after readExact fills all `size` bytes, so a failed read returns -1
// and leaves the position where it was.
int readerRead(void* out, std::size_t size, void* state) {
    auto* s = static_cast<ReaderState*>(state);
    if (!s->bytes->readExact(static_cast<std::uint64_t>(s->position), static_cast<std::uint8_t*>(out), size))
        return -1;
    s->position += static_cast<std::int64_t>(size);
    return 0;
}
// Seeking to exactly the end is allowed, as a position after the last byte. With a 1000-byte
// source, 1000 succeeds and 1001 or -1 fails.
int readerSeek(std::int64_t position, void* state) {
    auto* s = static_cast<ReaderState*>(state);
    if (position < 0 || static_cast<std::uint64_t>(position) > s->bytes->size()) return -1;
    s->position = position;
    return 0;
}
// The whole file is already reachable through the byte source, so growing never waits: any target
// within the size is reported reached, and a negative target or one past the end is reported
// beyond the end.
heif_reader_grow_status readerWait(std::int64_t target, void* state) {
    auto* s = static_cast<ReaderState*>(state);
    return target < 0 || static_cast<std::uint64_t>(target) > s->bytes->size()
               ? heif_reader_grow_status_size_beyond_eof
               : heif_reader_grow_status_size_reached;
}
// Reader API version 1, which has just these four callbacks; state_ is passed as their user data.
const heif_reader readerFunctions{1, readerPosition, readerRead, readerSeek, readerWait};

bool ok(const heif_error& error) {
    return error.code == heif_error_Ok;
}

// Any libheif error gives an empty handle, so callers test the handle instead of the error; a
// returned handle releases itself.
HEIFHandle topLevelHandle(heif_context* context, heif_item_id id) {
    heif_image_handle* handle = nullptr;
    if (!ok(heif_context_get_image_handle(context, id, &handle))) return nullptr;
    return HEIFHandle(handle);
}

// The first metadata block of a type (and content type), bounded.
std::optional<std::vector<std::uint8_t>> metadataBlock(const heif_image_handle* handle, const char* type,
                                                       std::string_view contentType) {
    // Zero or a negative count means the handle has no block of this type.
    const int count = heif_image_handle_get_number_of_metadata_blocks(handle, type);
    if (count <= 0) return std::nullopt;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    // Only the `n` IDs libheif actually listed are visited, which may be fewer than `count`.
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), count);
    for (int i = 0; i < n; ++i) {
        const char* content = heif_image_handle_get_metadata_content_type(handle, ids[i]);
        // An empty contentType accepts any block; otherwise a block with no content type, or a
        // different one, is skipped.
        if (!contentType.empty() && (!content || contentType != content)) continue;
        const std::size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
        // Empty or oversized blocks are skipped rather than failing the whole call, so a later
        // block of the same type can still be returned.
        if (size == 0 || size > maximumMetadataBytes) continue;
        std::vector<std::uint8_t> data(size);
        if (!ok(heif_image_handle_get_metadata(handle, ids[i], data.data()))) continue;
        return data;
    }
    return std::nullopt;
}

// The TIFF structure of an Exif item: after its 4-byte offset to the header.
std::optional<std::vector<std::uint8_t>> exifOf(const heif_image_handle* handle) {
    // The first Exif block, whatever its content type.
    const auto item = metadataBlock(handle, "Exif", "");
    if (!item || item->size() < 4) return std::nullopt;
    // The first four bytes are a big-endian count of bytes to skip after them. For a 20-byte item
    // that starts 00 00 00 06, the result is bytes 10 to 19.
    const std::uint64_t offset = (std::uint64_t{(*item)[0]} << 24) | (std::uint64_t{(*item)[1]} << 16) |
                                 (std::uint64_t{(*item)[2]} << 8) | (*item)[3];
    // size() is at least 4 here, so the subtraction cannot wrap; an offset of exactly size - 4
    // gives an empty vector.
    if (offset > item->size() - 4) return std::nullopt;
    return std::vector<std::uint8_t>(item->begin() + 4 + static_cast<std::ptrdiff_t>(offset), item->end());
}

std::optional<std::vector<std::uint8_t>> xmpOf(const heif_image_handle* handle) {
    // XMP is a mime item with the content type application/rdf+xml; mime items of other content
    // types are passed over.
    return metadataBlock(handle, "mime", "application/rdf+xml");
}

// Widens samples of 9 to 15 bits to 16 by repeating their top bits, so the maximum stays the
// maximum.
std::uint16_t widen(std::uint16_t value, int bits) {
    // Bits above `bits` are dropped first. With bits 10, 0x3FF becomes 0xFFC0 | 0x3F = 0xFFFF and
    // 0x200 becomes 0x8000 | 0x20 = 0x8020. Callers pass only 9 to 15, where the right shift is
    // not negative.
    const std::uint32_t v = value & ((1u << bits) - 1);
    return static_cast<std::uint16_t>((v << (16 - bits)) | (v >> (2 * bits - 16)));
}

// One auxiliary image of the primary: the kind reported to callers, whether libheif's depth calls
// reach it (rather than its auxiliary calls), and its item ID, which fetches the handle and also
// matches the stored auxiliary data.
struct AuxiliaryItem {
    std::string kind;
    bool depth = false;
    heif_item_id id = 0;
};

// Created by openHEIF, and used only after open() succeeds. The primary's properties are computed
// once in open(); other frames get a fresh handle and description on each call, taken under
// mutex_. The std::mutex member makes the class neither copyable nor movable, so state_ keeps the
// address libheif's reader was given.
class HEIFBackend final : public SourceBackend {
public:
    // The box-level facts in structure are read by readHEIFStructure before construction; the
    // reader position starts at 0.
    HEIFBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options,
                HEIFStructure structure)
        : state_{std::move(bytes), 0}, options_(options), structure_(std::move(structure)) {}

    bool open() {
        startHEIF();
        context_.reset(heif_context_alloc());
        // The size limit comes from byteLimit / 4: a byteLimit of 4000 gives 1000, anything under
        // 4 is clamped to 1, and large limits to INT_MAX so the cast to int stays in range.
        if (!context_) return false;
        // libheif refuses larger images while reading; one row of 8-bit RGBA must fit the limit.
        heif_context_set_maximum_image_size_limit(
            context_.get(), static_cast<int>(std::clamp<std::uint64_t>(options_.byteLimit / 4, 1, INT_MAX)));
        // libheif parses the boxes through readerFunctions, with state_ as their user data.
        if (!ok(heif_context_read_from_reader(context_.get(), &readerFunctions, &state_, nullptr)))
            return false;
        heif_item_id primary = 0;
        // A file with no primary image ID is refused.
        if (!ok(heif_context_get_primary_image_ID(context_.get(), &primary))) return false;
        const int count = heif_context_get_number_of_top_level_images(context_.get());
        if (count < 1) return false;
        std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
        // Shrinks the list to the number of IDs libheif actually wrote.
        ids.resize(static_cast<std::size_t>(
            heif_context_get_list_of_top_level_image_IDs(context_.get(), ids.data(), count)));
        // The primary goes first, wherever it sits in libheif's list, so frame 0 is always the
        // primary; the other IDs keep libheif's order and the primary is not listed twice.
        ids_.push_back(primary);
        for (const heif_item_id id : ids) {
            if (id != primary) ids_.push_back(id);
        }
        // The primary's handle stays open for the backend's lifetime.
        primary_ = topLevelHandle(context_.get(), primary);
        if (!primary_) return false;
        // Computed once, so properties(0) needs neither libheif nor the lock. Describing the
        // primary also fills auxiliary_, which auxiliaryDataInfo searches.
        primaryProperties_ = describe(primary_.get(), true);
        return true;
    }

    // The coded item type decides first and the major brand second. av01 is AVIF, or an AVIF
    // sequence under avis, whatever the brand. hvc1 is HEIC under heic, heix, heim or heis and an
    // HEIC sequence under hevc or hevx. Anything else, including hvc1 under mif1, hevm or hevs, is
    // plain HEIF.
    std::string_view type() const override {
        const std::string& brand = structure_.majorBrand;
        if (structure_.codedItemType == "av01") return brand == "avis" ? types::avifSequence : types::avif;
        if (structure_.codedItemType == "hvc1") {
            if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") return types::heic;
            if (brand == "hevc" || brand == "hevx") return types::heicSequence;
        }
        return types::heif;
    }

    std::size_t count() const override { return ids_.size(); }

    // index must be below count(). Other frames are described without the box-level facts, which
    // belong to the primary alone.
    FrameProperties properties(std::size_t index) const override {
        if (index == 0) return primaryProperties_;
        // describe calls libheif on the shared context, so it runs under the lock.
        std::lock_guard lock(mutex_);
        const auto handle = topLevelHandle(context_.get(), ids_[index]);
        if (!handle) return {};
        return describe(handle.get(), false);
    }

    // Index 0 reuses the primary's handle and cached properties; for any other index, `other`
    // keeps the fresh handle alive until decoding ends.
    std::optional<DecodedFrame> decode(std::size_t index) override {
        std::lock_guard lock(mutex_);
        HEIFHandle other;
        const heif_image_handle* handle = primary_.get();
        if (index != 0) {
            other = topLevelHandle(context_.get(), ids_[index]);
            if (!other) return std::nullopt;
            handle = other.get();
        }
        const FrameProperties p = index == 0 ? primaryProperties_ : describe(handle, false);
        // The model comes from describe, which reads the chroma from the boxes only for the
        // primary.
        const bool monochrome = p.colorSpace.model() == ColorModel::monochrome;
        return decodeHandle(handle, p, monochrome);
    }

    std::optional<AuxiliaryDataInfo> auxiliaryDataInfo(std::size_t index,
                                                       std::string_view kind) const override {
        // Only the primary has auxiliary images here; auxiliary_ was filled when the primary was
        // described in open().
        if (index != 0) return std::nullopt;
        const auto item = std::find_if(auxiliary_.begin(), auxiliary_.end(),
                                       [&](const AuxiliaryItem& a) { return a.kind == kind; });
        if (item == auxiliary_.end()) return std::nullopt;
        std::lock_guard lock(mutex_);
        heif_image_handle* raw = nullptr;
        // The item's depth flag picks the libheif call that can reach it, the same way
        // auxiliaryKinds found it.
        const heif_error error =
            item->depth ? heif_image_handle_get_depth_image_handle(primary_.get(), item->id, &raw)
                        : heif_image_handle_get_auxiliary_image_handle(primary_.get(), item->id, &raw);
        if (!ok(error)) return std::nullopt;
        const HEIFHandle handle(raw);
        auto info = auxiliaryInfo(handle.get());
        if (info) {
            // Read once, on the first request: only a re-encoding asks.
            if (!stored_) stored_ = readHEIFAuxiliaryImages(*state_.bytes).value_or(StoredImages{});
            // Matched by item ID; with no match, the info goes back without a stored image.
            if (const auto found = stored_->find(item->id); found != stored_->end()) {
                info->heifStored = std::make_shared<const HEIFStoredAuxiliaryImage>(found->second);
            }
        }
        return info;
    }

private:
    // Builds one frame's properties: size, depth, alpha, colour space, thumbnail size, Exif and
    // XMP from libheif, and for the primary also the box-level structure, orientation and
    // auxiliary kinds. Calling it for the primary refills auxiliary_.
    FrameProperties describe(const heif_image_handle* handle, bool primary) const {
        FrameProperties p;
        // libheif 1.15 writes the ispe of a rotated picture after the rotation (and reads its own
        // files back by the order of the properties), so the displayed size it reports is the
        // reliable figure: the stored size is that with a quarter turn undone. A cropped picture
        // decodes uncropped, at its ispe size.
        const bool quarterTurn = primary && structure_.orientation >= 5;
        p.pixelWidth = heif_image_handle_get_width(handle);
        p.pixelHeight = heif_image_handle_get_height(handle);
        // Orientations 5 to 8 carry a quarter turn: a 64×32 stored picture at orientation 6 comes
        // back from libheif as 32×64, and the swap restores 64×32.
        if (quarterTurn) std::swap(p.pixelWidth, p.pixelHeight);
        // It also falls back to the ispe size when libheif gives no positive size.
        if ((primary && structure_.cleanAperture) || p.pixelWidth <= 0 || p.pixelHeight <= 0) {
            p.pixelWidth = heif_image_handle_get_ispe_width(handle);
            p.pixelHeight = heif_image_handle_get_ispe_height(handle);
        }
        const int luma = heif_image_handle_get_luma_bits_per_pixel(handle);
        // libheif gives zero or a negative value when it knows no luma depth; 8 is used then.
        p.depth = luma > 0 ? luma : 8;
        p.hasAlpha = heif_image_handle_has_alpha_channel(handle) != 0;

        HEIFProperties heif;
        if (primary) {
            // Only the primary has a known coding, taken from the coded item type in the boxes.
            heif.compression = structure_.codedItemType == "hvc1"   ? HEIFProperties::Compression::hevc
                               : structure_.codedItemType == "av01" ? HEIFProperties::Compression::av1
                                                                    : HEIFProperties::Compression::other;
            heif.chroma = structure_.chroma;
            heif.cleanAperture = structure_.cleanAperture;
            heif.cleanApertureBox = structure_.cleanApertureBox;
            heif.storedSize = structure_.storedSize;
            heif.storedSizeFirst = structure_.storedSizeFirst;
            heif.codedSize = structure_.codedSize;
            heif.descriptionsFirst = structure_.descriptionsFirst;
            p.orientation = structure_.orientation;
        }
        // Starts untagged in the chroma's model. An nclx Display P3 match, then an ICC profile,
        // then a BT.2100 transfer can each replace it, and the later one wins.
        const ColorModel model =
            heif.chroma == HEIFProperties::Chroma::monochrome ? ColorModel::monochrome : ColorModel::rgb;
        p.colorSpace = ColorSpace::untagged(model);
        heif_color_profile_nclx* nclx = nullptr;
        const bool nclxRead = ok(heif_image_handle_get_nclx_color_profile(handle, &nclx));
        // libheif hands out the profile it allocated even when it refuses one of its values.
        const HEIFNCLX ownedNCLX(nclx);
        // Values are copied only when the call succeeded, so a refused profile leaves heif.nclx
        // empty and the space untagged, although its allocation is still freed.
        if (nclxRead && nclx) {
            heif.nclx = HEIFProperties::NCLX{static_cast<std::uint16_t>(nclx->color_primaries),
                                             static_cast<std::uint16_t>(nclx->transfer_characteristics),
                                             static_cast<std::uint16_t>(nclx->matrix_coefficients),
                                             nclx->full_range_flag != 0};
            // P3 primaries with the sRGB transfer are taken as Display P3; if the factory gives
            // nothing, the space stays untagged.
            if (model == ColorModel::rgb &&
                heif.nclx->colorPrimaries == heif_color_primaries_SMPTE_EG_432_1 &&
                heif.nclx->transferCharacteristics == heif_transfer_characteristic_IEC_61966_2_1) {
                if (auto p3 = ColorSpace::displayP3()) p.colorSpace = *p3;
            }
        }
        const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
        // An ICC profile replaces the space only when it parses and its model matches the chroma,
        // so a grey profile on an RGB picture is ignored.
        if (iccSize > 0 && iccSize <= maximumMetadataBytes) {
            std::vector<std::uint8_t> icc(iccSize);
            if (ok(heif_image_handle_get_raw_color_profile(handle, icc.data()))) {
                if (auto space = ColorSpace::fromICC(icc); space && space->model() == model)
                    p.colorSpace = *space;
            }
        }
        // PQ or HLG in the nclx marks whichever space was chosen as BT.2100, even one taken from
        // ICC.
        if (heif.nclx &&
            (heif.nclx->transferCharacteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_PQ ||
             heif.nclx->transferCharacteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_HLG)) {
            p.colorSpace = p.colorSpace.withBT2100TransferFunction(true);
        }

        // Only the first thumbnail's size is reported; its handle is released at the end of the
        // block.
        if (heif_image_handle_get_number_of_thumbnails(handle) > 0) {
            heif_item_id thumbnail = 0;
            if (heif_image_handle_get_list_of_thumbnail_IDs(handle, &thumbnail, 1) == 1) {
                heif_image_handle* raw = nullptr;
                if (ok(heif_image_handle_get_thumbnail(handle, thumbnail, &raw))) {
                    const HEIFHandle owned(raw);
                    heif.thumbnailSize = std::pair<std::int64_t, std::int64_t>{
                        heif_image_handle_get_width(raw), heif_image_handle_get_height(raw)};
                }
            }
        }
        p.exif = exifOf(handle);
        // A non-primary frame that carries Exif reports no orientation.
        if (p.exif && !primary) p.orientation = std::nullopt;
        p.xmp = xmpOf(handle);
        if (primary) p.auxiliaryDataTypes = auxiliaryKinds(handle);
        p.heif = heif;
        return p;
    }

    // Depth through libheif's depth calls, every other kind (alpha aside) through its auxiliary
    // calls; the first item of a kind is the one reported.
    std::vector<std::string> auxiliaryKinds(const heif_image_handle* handle) const {
        // Cleared first, so describing the primary again keeps no stale items.
        auxiliary_.clear();
        // The first item of a kind wins; later items of the same kind are dropped.
        const auto add = [&](std::string kind, bool depth, heif_item_id id) {
            if (std::none_of(auxiliary_.begin(), auxiliary_.end(),
                             [&](const AuxiliaryItem& a) { return a.kind == kind; })) {
                auxiliary_.push_back({std::move(kind), depth, id});
            }
        };
        const int depths = heif_image_handle_get_number_of_depth_images(handle);
        if (depths > 0) {
            std::vector<heif_item_id> ids(static_cast<std::size_t>(depths));
            const int n = heif_image_handle_get_list_of_depth_image_IDs(handle, ids.data(), depths);
            for (int i = 0; i < n; ++i) {
                const heif_depth_representation_info* info = nullptr;
                bool disparity = false;
                // With no representation info the item counts as plain depth; the info is freed
                // only when libheif gave one.
                if (heif_image_handle_get_depth_image_representation_info(handle, ids[i], &info) && info) {
                    disparity =
                        info->depth_representation_type == heif_depth_representation_type_uniform_disparity ||
                        info->depth_representation_type ==
                            heif_depth_representation_type_nonuniform_disparity;
                    heif_depth_representation_info_free(info);
                }
                add(disparity ? auxiliary::disparity : auxiliary::depth, true, ids[i]);
            }
        }
        // Alpha is the frame's own channel and depth items were listed above, so both are left out
        // of this pass.
        const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
        const int others = heif_image_handle_get_number_of_auxiliary_images(handle, filter);
        if (others > 0) {
            std::vector<heif_item_id> ids(static_cast<std::size_t>(others));
            const int n =
                heif_image_handle_get_list_of_auxiliary_image_IDs(handle, filter, ids.data(), others);
            for (int i = 0; i < n; ++i) {
                heif_image_handle* raw = nullptr;
                if (!ok(heif_image_handle_get_auxiliary_image_handle(handle, ids[i], &raw))) continue;
                const HEIFHandle owned(raw);
                const char* urn = nullptr;
                // An item whose type URN libheif cannot give is skipped.
                if (!ok(heif_image_handle_get_auxiliary_type(raw, &urn)) || !urn) continue;
                // The kind is copied into a std::string before libheif frees the URN.
                std::string kind = auxiliary::kindOfTypeURN(urn);
                heif_image_handle_free_auxiliary_types(raw, &urn);
                add(std::move(kind), false, ids[i]);
            }
        }
        std::vector<std::string> kinds;
        for (const auto& item : auxiliary_) kinds.push_back(item.kind);
        return kinds;
    }

    // Transformations are always ignored, so frames decode at their stored size. eightBit asks
    // libheif to reduce deeper samples to 8 bits; only auxiliary images ask for it.
    static HEIFDecodingOptions decodingOptions(bool eightBit) {
        HEIFDecodingOptions options(heif_decoding_options_alloc());
        if (options) {
            options->ignore_transformations = 1;
            options->convert_hdr_to_8bit = eightBit ? 1 : 0;
        }
        return options;
    }

    std::optional<DecodedFrame> decodeHandle(const heif_image_handle* handle, const FrameProperties& p,
                                             bool monochrome) const {
        // Depth is clamped to 8..16, with one byte per sample up to 8 bits and two above; depth 10
        // gives two-byte samples.
        const int bits = std::clamp(p.depth, 8, 16);
        const int sampleBytes = bits > 8 ? 2 : 1;
        const int components = (monochrome ? 1 : 3) + (p.hasAlpha ? 1 : 0);
        const std::uint64_t pixels = std::uint64_t(p.pixelWidth) * std::uint64_t(p.pixelHeight);
        // The budget leaves room for decodeCopies copies of the output. With a byteLimit of
        // 1,200,000, 8-bit RGB allows 1,200,000 / (3 × 3 × 1) = 133,333 pixels, so 400×300 =
        // 120,000 passes and 400×400 does not.
        if (p.pixelWidth <= 0 || p.pixelHeight <= 0 ||
            pixels > options_.byteLimit / (decodeCopies * components * sampleBytes)) {
            return std::nullopt;
        }
        constexpr bool little = std::endian::native == std::endian::little;
        const heif_colorspace colorspace = monochrome ? heif_colorspace_monochrome : heif_colorspace_RGB;
        // Two-byte layouts are asked for in the machine's byte order, so copied samples read back
        // as native uint16.
        const heif_chroma chroma =
            monochrome         ? heif_chroma_monochrome
            : sampleBytes == 1 ? (p.hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
            : p.hasAlpha
                ? (little ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBBAA_BE)
                : (little ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RRGGBB_BE);
        const auto options = decodingOptions(false);
        if (!options) return std::nullopt;
        heif_image* raw = nullptr;
        if (!ok(heif_decode_image(handle, &raw, colorspace, chroma, options.get()))) return std::nullopt;
        const HEIFImage decoded(raw);
        const int width = heif_image_get_width(raw, monochrome ? heif_channel_Y : heif_channel_interleaved);
        const int height = heif_image_get_height(raw, monochrome ? heif_channel_Y : heif_channel_interleaved);
        // The copy below sizes its rows from the described size, so a decode of any other size is
        // refused.
        if (width != p.pixelWidth || height != p.pixelHeight) return std::nullopt;

        DecodedFrame frame;
        Image& image = frame.image;
        image.width = width;
        image.height = height;
        image.bitsPerComponent = 8 * sampleBytes;
        image.componentsPerPixel = components;
        image.alphaInfo = !p.hasAlpha                                        ? AlphaInfo::none
                          : heif_image_handle_is_premultiplied_alpha(handle) ? AlphaInfo::premultipliedLast
                                                                             : AlphaInfo::last;
        image.colorSpace = p.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(width) * components * sampleBytes;
        image.data.resize(image.bytesPerRow * static_cast<std::size_t>(height));
        if (monochrome) {
            if (!copyPlane(raw, heif_channel_Y, image, 0) ||
                (p.hasAlpha && !copyPlane(raw, heif_channel_Alpha, image, 1))) {
                return std::nullopt;
            }
        } else {
            int stride = 0;
            const std::uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
            // The stride must cover one packed row; rows are copied one at a time because the
            // stride can be wider than the row.
            if (!plane || stride < 0 || static_cast<std::size_t>(stride) < image.bytesPerRow)
                return std::nullopt;
            for (int y = 0; y < height; ++y) {
                std::memcpy(image.data.data() + y * image.bytesPerRow, plane + std::size_t(y) * stride,
                            image.bytesPerRow);
            }
            // Two-byte interleaved samples are taken to hold the stored range in their low bits
            // and are widened in place; monochrome planes were widened while being copied.
            if (sampleBytes == 2) {
                const int stored = heif_image_get_bits_per_pixel_range(raw, heif_channel_interleaved);
                widenSamples(image, stored);
            }
        }
        // Any decoding warning marks the frame incomplete, but its pixels are still returned.
        frame.complete = heif_image_get_decoding_warnings(raw, 0, nullptr, 0) == 0;
        return frame;
    }

    // Copies one plane into component `component` of the interleaved image, widened to its depth.
    static bool copyPlane(const heif_image* raw, heif_channel channel, Image& image, int component) {
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(raw, channel, &stride);
        if (!plane || stride < 0) return false;
        const int stored = heif_image_get_bits_per_pixel_range(raw, channel);
        const int sampleBytes = image.bitsPerComponent / 8;
        // The plane must match the image size, its stored range must be above 8 bits exactly when
        // samples are two bytes, and one row must fit within the stride.
        if (heif_image_get_width(raw, channel) != image.width ||
            heif_image_get_height(raw, channel) != image.height || (stored > 8) != (sampleBytes == 2) ||
            static_cast<std::size_t>(stride) < std::size_t(image.width) * sampleBytes) {
            return false;
        }
        for (std::int64_t y = 0; y < image.height; ++y) {
            const std::uint8_t* from = plane + std::size_t(y) * stride;
            std::uint8_t* to = image.data.data() + std::size_t(y) * image.bytesPerRow;
            for (std::int64_t x = 0; x < image.width; ++x) {
                if (sampleBytes == 1) {
                    // Interleaves into slot `component`: in a two-component grey-alpha image, Y
                    // goes to offsets 0, 2, 4 and alpha to 1, 3, 5.
                    to[x * image.componentsPerPixel + component] = from[x];
                } else {
                    std::uint16_t v;
                    // memcpy reads the native-order sample without assuming the plane's bytes are
                    // aligned for uint16.
                    std::memcpy(&v, from + 2 * x, 2);
                    if (stored < 16) v = widen(v, stored);
                    std::memcpy(to + 2 * (x * image.componentsPerPixel + component), &v, 2);
                }
            }
        }
        return true;
    }

    static void widenSamples(Image& image, int stored) {
        // Nothing to do at 16 bits, nor at 8 or fewer, which widen does not handle.
        if (stored >= 16 || stored <= 8) return;
        // Every two bytes are one sample, alpha included.
        const std::size_t count = image.data.size() / 2;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, image.data.data() + 2 * i, 2);
            v = widen(v, stored);
            std::memcpy(image.data.data() + 2 * i, &v, 2);
        }
    }

    // An auxiliary image's 8-bit samples: one component ("L008") when it is monochrome, else RGB
    // (24), rows packed; with its size and its item's XMP.
    std::optional<AuxiliaryDataInfo> auxiliaryInfo(const heif_image_handle* handle) const {
        const std::int64_t width = heif_image_handle_get_width(handle);
        const std::int64_t height = heif_image_handle_get_height(handle);
        // The bound allows decodeCopies copies at 3 bytes per pixel, the RGB case.
        if (width <= 0 || height <= 0 ||
            std::uint64_t(width) * std::uint64_t(height) > options_.byteLimit / (decodeCopies * 3)) {
            return std::nullopt;
        }
        // The first decode is in whatever colourspace libheif picks, only to learn whether the
        // image is monochrome; a colour image is decoded again as 8-bit interleaved RGB.
        const auto options = decodingOptions(true);
        if (!options) return std::nullopt;
        heif_image* raw = nullptr;
        if (!ok(heif_decode_image(handle, &raw, heif_colorspace_undefined, heif_chroma_undefined,
                                  options.get())))
            return std::nullopt;
        HEIFImage decoded(raw);
        const bool monochrome = heif_image_get_colorspace(raw) == heif_colorspace_monochrome;
        if (!monochrome) {
            // The first image is released before decoding again, so the two are never held at
            // once.
            decoded.reset();
            raw = nullptr;
            if (!ok(heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                      options.get()))) {
                return std::nullopt;
            }
            decoded.reset(raw);
        }
        const heif_channel channel = monochrome ? heif_channel_Y : heif_channel_interleaved;
        const int bytesPerPixel = monochrome ? 1 : 3;
        int stride = 0;
        const std::uint8_t* plane = heif_image_get_plane_readonly(raw, channel, &stride);
        // Only 8-bit samples at exactly the handle's size are accepted, and each row must fit in
        // the stride.
        if (!plane || heif_image_get_width(raw, channel) != width ||
            heif_image_get_height(raw, channel) != height ||
            heif_image_get_bits_per_pixel_range(raw, channel) != 8 || stride < width * bytesPerPixel) {
            return std::nullopt;
        }
        AuxiliaryDataInfo info;
        const std::size_t rowBytes = static_cast<std::size_t>(width) * bytesPerPixel;
        info.data.resize(rowBytes * static_cast<std::size_t>(height));
        for (std::int64_t y = 0; y < height; ++y) {
            std::memcpy(info.data.data() + y * rowBytes, plane + std::size_t(y) * stride, rowBytes);
        }
        // The four characters L008 packed into one integer, first letter in the top byte.
        static constexpr std::int64_t luminance8 = ('L' << 24) | ('0' << 16) | ('0' << 8) | '8';
        info.description = std::map<std::string, AuxiliaryDataInfo::Value>{
            {"Width", width},
            {"Height", height},
            {"BytesPerRow", static_cast<std::int64_t>(rowBytes)},
            {"PixelFormat", monochrome ? luminance8 : std::int64_t{24}},
        };
        // The XMP of the auxiliary item itself, not the primary's.
        info.metadata = xmpOf(handle);
        return info;
    }

    // Declared first: libheif's reader points at it until the context is gone.
    ReaderState state_;
    // byteLimit bounds libheif's image size and every decode here.
    ImageSource::Options options_;
    // Box-level facts about the primary; only type() and describe for the primary read them.
    HEIFStructure structure_;
    HEIFContext context_;
    // Declared after context_, so it is released before the context it came from.
    HEIFHandle primary_;
    // Frame index to item ID: the primary, then the other top-level images.
    std::vector<heif_item_id> ids_;
    FrameProperties primaryProperties_;
    // Written by auxiliaryKinds while open() runs and read by auxiliaryDataInfo; mutable because
    // describe is const.
    mutable std::vector<AuxiliaryItem> auxiliary_;
    using StoredImages = std::map<std::uint32_t, HEIFStoredAuxiliaryImage>;
    // Unset until the first auxiliaryDataInfo call that produced data, then a map by item ID,
    // which may be empty.
    mutable std::optional<StoredImages> stored_;
    // libheif's context is not used from two threads at once.
    mutable std::mutex mutex_;
};

}  // namespace

// Only the major brand (bytes 8 to 11 of the ftyp box) is checked; compatible brands are not, so a
// file whose major brand is missing from heifBrands is not detected.
bool looksLikeHEIF(std::span<const std::uint8_t> head) {
    if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
    const std::string_view brand(reinterpret_cast<const char*>(head.data() + 8), 4);
    return std::find(heifBrands.begin(), heifBrands.end(), brand) != heifBrands.end();
}

// The boxes are checked by readHEIFStructure before libheif sees the file; failure there or in
// open() returns null.
std::unique_ptr<SourceBackend> openHEIF(std::shared_ptr<const ByteSource> bytes,
                                        const ImageSource::Options& options) {
    auto structure = readHEIFStructure(*bytes);
    if (!structure) return nullptr;
    auto backend = std::make_unique<HEIFBackend>(std::move(bytes), options, std::move(*structure));
    if (!backend->open()) return nullptr;
    return backend;
}

}  // namespace platform::image::detail
