/*
 * Parses the entries of a sample description box into FormatDescription values and maps each entry
 * to a decoder configuration. readSampleDescriptions splits the box into entries, keeps each
 * entry's bytes with a size header, and passes visual and sound entries to readVisualEntry or
 * readSoundEntry. Those read the fixed fields and collect the child boxes that atom() later
 * searches. Sound entries also get their subtype refined from an esds stream or from the PCM entry
 * types. decoderConfiguration picks a decoder name by entry type and copies or rebuilds the
 * codec's extradata from those child boxes; short or inconsistent bytes throw MediaError through
 * BoxBytes or malformedMovie.
 */
#include "engine/media/format_description.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/box_bytes.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::MediaError;

// Bytes of a visual and of a sound sample entry before their child boxes (version 0, 1 and 2).
constexpr std::size_t visualEntryLength = 78;
// Both lengths include the 8 reserved and data-reference bytes that readSampleDescriptions skips
// first, hence the '- 8' in its length checks.
constexpr std::size_t soundEntryLength = 28;

// A null column means the table has no name for that code in that role, and colourName then falls
// back to 'code:' and the number.
struct ColourCode {
    int code;
    const char* primaries;
    const char* transfer;
    const char* matrix;
};

// ISO/IEC 23091-2 code points by the names media files and frameworks use for them.
constexpr std::array<ColourCode, 15> colourCodes{{
    {1, "ITU_R_709_2", "ITU_R_709_2", "ITU_R_709_2"},
    {4, nullptr, "UseGamma", nullptr},
    {5, "EBU_3213", nullptr, "ITU_R_601_4"},
    {6, "SMPTE_C", "ITU_R_709_2", "ITU_R_601_4"},
    {7, "SMPTE_C", "SMPTE_240M_1995", "SMPTE_240M_1995"},
    {8, nullptr, "Linear", nullptr},
    {9, "ITU_R_2020", nullptr, "ITU_R_2020"},
    {11, "DCI_P3", nullptr, nullptr},
    {12, "P3_D65", nullptr, nullptr},
    {13, nullptr, "IEC_sRGB", nullptr},
    {14, nullptr, "ITU_R_2020", nullptr},
    {15, nullptr, "ITU_R_2020", nullptr},
    {16, nullptr, "SMPTE_ST_2084_PQ", nullptr},
    {17, nullptr, "SMPTE_ST_428_1", nullptr},
    {18, nullptr, "ITU_R_2100_HLG", nullptr},
}};

// column selects which name the lookup reads. Codes 0 and 2 give no name at all; for example,
// primaries for code 4 give 'code:4' because that row's primaries column is null.
std::optional<std::string> colourName(int code, const char* ColourCode::*column) {
    if (code == 0 || code == 2) return std::nullopt;
    for (const auto& row : colourCodes) {
        if (row.code == code && row.*column != nullptr) return std::string(row.*column);
    }
    return "code:" + std::to_string(code);
}

// Child boxes of an entry. A QuickTime entry may end in a 4-byte zero terminator.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> childBoxes(
    std::span<const std::uint8_t> bytes) {
    // Reads size-and-type headers until fewer than 8 bytes remain. A box claiming less than its
    // own header or more than remains is malformed. Trailing bytes shorter than a header, such as
    // a 4-byte terminator, must all be zero.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> boxes;
    BoxBytes reader(bytes);
    while (reader.remaining() >= 8) {
        const auto size = reader.u32();
        const auto type = reader.fourCC();
        // A zero size ends the list only when nothing follows its header.
        if (size == 0 && reader.remaining() == 0) break;
        if (size < 8 || size - 8 > reader.remaining()) malformedMovie();
        const auto payload = reader.take(size - 8);
        boxes.emplace_back(type, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    }
    if (reader.remaining() != 0 &&
        std::any_of(reader.rest().begin(), reader.rest().end(), [](auto b) { return b; })) {
        malformedMovie();
    }
    return boxes;
}

// The descriptor length of an MPEG-4 elementary stream descriptor: up to four 7-bit groups.
std::size_t descriptorLength(BoxBytes& reader) {
    // Each byte adds its low 7 bits and a clear top bit ends the length; reading stops after four
    // bytes regardless. For example, 0x80 0x80 0x80 0x22 gives 34.
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = reader.u8();
        length = (length << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) break;
    }
    return length;
}

struct ElementaryStream {
    std::uint8_t objectType = 0;
    std::vector<std::uint8_t> specificInfo;
};

// The payload holds 4 bytes of version and flags, then an ES descriptor (tag 0x03) with its ES id
// and flags for the optional dependency, URL and OCR fields. Next comes the decoder config
// descriptor (tag 0x04), whose first byte is the object type. Its 12 bytes of stream type, buffer
// size and bit rates precede an optional specific-info descriptor (tag 0x05). Each length is cut
// to what remains, so an overstated length alone does not throw, and an unexpected tag gives
// nullopt.
std::optional<ElementaryStream> readElementaryStream(const std::vector<std::uint8_t>& esds) {
    BoxBytes box(esds);
    box.skip(4);
    if (box.u8() != 0x03) return std::nullopt;
    BoxBytes stream(box.take(std::min(descriptorLength(box), box.remaining())));
    stream.skip(2);
    const auto flags = stream.u8();
    if (flags & 0x80) stream.skip(2);
    if (flags & 0x40) stream.skip(stream.u8());
    if (flags & 0x20) stream.skip(2);
    if (stream.u8() != 0x04) return std::nullopt;
    BoxBytes config(stream.take(std::min(descriptorLength(stream), stream.remaining())));
    ElementaryStream result;
    result.objectType = config.u8();
    config.skip(12);
    if (config.remaining() > 0 && config.u8() == 0x05) {
        const auto info = config.take(std::min(descriptorLength(config), config.remaining()));
        result.specificInfo.assign(info.begin(), info.end());
    }
    return result;
}

// The stream of an mp4a entry: its own esds, or one inside a QuickTime wave box.
std::optional<ElementaryStream> findElementaryStream(const FormatDescription& description) {
    if (const auto* esds = description.atom("esds")) return readElementaryStream(*esds);
    if (const auto* wave = description.atom("wave")) {
        for (const auto& [type, payload] : childBoxes(*wave)) {
            if (type == "esds") return readElementaryStream(payload);
        }
    }
    return std::nullopt;
}

// The rate and channels an AAC configuration states (the SBR output rate where signalled: MP4
// sample entries often carry fixed values), and its format ID: 'aac ' for the plain object types 1
// to 4; HE-AAC ('aach'), HE-AAC v2 ('aacp') and the low-delay types get IDs of their own.
void readAudioSpecificConfig(FormatDescription& description, const std::vector<std::uint8_t>& config) {
    std::size_t bit = 0;
    // Reads count bits from the running bit position, most significant first. Running past the end
    // gives nullopt, so every later field check fails quietly.
    const auto bits = [&](int count) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            if (bit / 8 >= config.size()) return std::nullopt;
            value = (value << 1) | ((config[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return value;
    };
    static constexpr std::array<int, 13> rates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
    // Type 31 escapes to 32 plus the next 6 bits. A nullopt from the first read differs from 31
    // and is returned as it is.
    const auto objectTypeOf = [&]() -> std::optional<std::uint32_t> {
        const auto type = bits(5);
        if (type != 31u) return type;
        const auto escaped = bits(6);
        return escaped ? std::optional<std::uint32_t>(32 + *escaped) : std::nullopt;
    };
    // Index 15 means an explicit 24-bit rate follows, and indexes 13 and 14 give nullopt. For
    // example, index 4 gives 44100.
    const auto rateOf = [&]() -> std::optional<std::uint32_t> {
        const auto index = bits(4);
        if (!index) return std::nullopt;
        if (*index == 15) return bits(24);
        if (*index < rates.size()) return static_cast<std::uint32_t>(rates[*index]);
        return std::nullopt;
    };
    auto objectType = objectTypeOf();
    if (!objectType) return;
    auto rate = rateOf();
    const auto channelConfiguration = bits(4);
    if (!rate || !channelConfiguration) return;
    const char* id = "mp4a";
    // With explicit signalling, the extension rate and then the underlying object type follow, so
    // the stored rate is the extension's rate.
    if (*objectType == 5 || *objectType == 29) {
        id = *objectType == 5 ? "aach" : "aacp";
        rate = rateOf();
        objectType = objectTypeOf();
        if (!rate || !objectType) return;
    } else if (*objectType >= 1 && *objectType <= 4) {
        id = "aac ";
        // GASpecificConfig, then a backward-compatible SBR or PS signal when one follows.
        const auto frameLength = bits(1);
        const auto dependsOnCore = bits(1);
        if (dependsOnCore == 1u) bits(14);
        const auto extension = bits(1);
        // This checks that the frame-length and extension bits were read, not their values. A
        // matching 11-bit marker, object type 5 and a set bit then switch to 'aach' with the rate
        // that follows; a second marker and a set bit switch to 'aacp'.
        if (frameLength && extension && *channelConfiguration != 0 && bits(11) == 0x2B7u && objectTypeOf() == 5u &&
            bits(1) == 1u) {
            id = "aach";
            rate = rateOf();
            if (!rate) return;
            if (bits(11) == 0x548u && bits(1) == 1u) id = "aacp";
        }
    } else if (*objectType == 23) {
        id = "aacl";
    } else if (*objectType == 39) {
        id = "aace";
    }
    // This is reached only when the type, rate and channel fields all read; any earlier shortage
    // returns and leaves the entry's fields untouched. Configurations 1 to 6 give that many
    // channels, 7 gives 8, and others keep the entry's count.
    description.mediaSubType = fourCharCode(id);
    description.sampleRate = *rate;
    if (*channelConfiguration >= 1 && *channelConfiguration <= 6)
        description.channels = static_cast<int>(*channelConfiguration);
    if (*channelConfiguration == 7) description.channels = 8;
}

void readVisualEntry(FormatDescription& description, BoxBytes& entry) {
    // The reader starts after the 8 skipped bytes. Sixteen more bytes precede width and height,
    // then 78 - 8 - 20 = 50 bytes finish the fixed part, leaving only child boxes.
    entry.skip(16);
    description.width = entry.u16();
    description.height = entry.u16();
    entry.skip(visualEntryLength - 8 - 20);
    description.atoms = childBoxes(entry.rest());
    // An nclx or nclc box gives three 16-bit codes: primaries, transfer, then matrix. Other kinds
    // leave hasColourBox false, and a box too short for its codes throws through BoxBytes.
    if (const auto* colour = description.atom("colr")) {
        BoxBytes box(*colour);
        const auto kind = box.fourCC();
        if (kind == "nclx" || kind == "nclc") {
            description.hasColourBox = true;
            description.colorPrimaries = colourPrimariesName(box.u16());
            description.transferFunction = transferFunctionName(box.u16());
            description.ycbcrMatrix = matrixName(box.u16());
        }
    }
}

void readSoundEntry(FormatDescription& description, BoxBytes& entry) {
    // Every version reads channels, bits and a 16.16 rate, so 44100 << 16 divided by 65536 gives
    // 44100. Version 1 skips 16 more bytes. Version 2 replaces those fields with a 64-bit double
    // copied bit for bit and with channels and bits capped at 64, and keeps the flags that lpcm
    // reads below.
    const auto version = entry.u16();
    entry.skip(6);
    description.channels = entry.u16();
    description.bitsPerChannel = entry.u16();
    entry.skip(4);
    description.sampleRate = entry.u32() / 65536.0;
    std::uint32_t flags = 0;
    if (version == 1) {
        entry.skip(16);
    } else if (version == 2) {
        entry.skip(4);
        const auto rateBits = entry.u64();
        double rate = 0;
        std::memcpy(&rate, &rateBits, sizeof rate);
        description.sampleRate = rate;
        description.channels = static_cast<int>(std::min<std::uint32_t>(entry.u32(), 64));
        entry.skip(4);
        description.bitsPerChannel = static_cast<int>(std::min<std::uint32_t>(entry.u32(), 64));
        flags = entry.u32();
        entry.skip(8);
    }
    description.atoms = childBoxes(entry.rest());
    const auto& type = description.entryType;
    // Object type 0x40 sets 'mp4a' and lets the audio config refine it, while 0x69 and 0x6B set
    // '.mp3'. Any other stream, or none, keeps the entry type's own code.
    if (type == "mp4a") {
        {
            const auto stream = findElementaryStream(description);
            if (stream && stream->objectType == 0x40) {
                description.mediaSubType = fourCharCode("mp4a");
                readAudioSpecificConfig(description, stream->specificInfo);
            }
            if (stream && (stream->objectType == 0x69 || stream->objectType == 0x6B)) {
                description.mediaSubType = fourCharCode(".mp3");
            }
        }
        return;
    }
    static constexpr std::array<const char*, 8> pcmTypes{"sowt", "twos", "lpcm", "in24",
                                                         "in32", "fl32", "fl64", "raw "};
    // Only the listed types become 'lpcm', each fixing endianness, sign, float and width from its
    // type. An 'lpcm' entry reads these from the version 2 flags instead; any other version has
    // flags 0 and so reads as little-endian unsigned integer.
    if (std::find(pcmTypes.begin(), pcmTypes.end(), type) == pcmTypes.end()) return;
    description.mediaSubType = fourCharCode("lpcm");
    description.pcmBigEndian = type != "sowt";
    description.pcmSigned = type != "raw ";
    description.pcmFloat = type == "fl32" || type == "fl64";
    if (type == "in24") description.bitsPerChannel = 24;
    if (type == "in32" || type == "fl32") description.bitsPerChannel = 32;
    if (type == "fl64") description.bitsPerChannel = 64;
    if (type == "raw ") description.bitsPerChannel = 8;
    if (type == "lpcm") {
        description.pcmFloat = (flags & 1) != 0;
        description.pcmBigEndian = (flags & 2) != 0;
        description.pcmSigned = (flags & 4) != 0;
    }
}

// Builds the codec library's decoder name. For example, signed 24-bit big-endian gives 'pcm_s24be'
// and little-endian 32-bit float gives 'pcm_f32le'. 8-bit ignores endianness, and any other width
// (or float width other than 32 or 64) throws.
std::string pcmDecoder(const FormatDescription& d) {
    const int bits = d.bitsPerChannel;
    if (d.pcmFloat) {
        if (bits != 32 && bits != 64) throw MediaError("unsupported audio sample format");
        return "pcm_f" + std::to_string(bits) + (d.pcmBigEndian ? "be" : "le");
    }
    if (bits == 8) return d.pcmSigned ? "pcm_s8" : "pcm_u8";
    if (bits != 16 && bits != 24 && bits != 32) throw MediaError("unsupported audio sample format");
    return std::string(d.pcmSigned ? "pcm_s" : "pcm_u") + std::to_string(bits) +
           (d.pcmBigEndian ? "be" : "le");
}

}  // namespace

// Each public lookup reads one column of the same table through colourName.
std::optional<std::string> colourPrimariesName(int code) {
    return colourName(code, &ColourCode::primaries);
}
std::optional<std::string> transferFunctionName(int code) {
    return colourName(code, &ColourCode::transfer);
}
std::optional<std::string> matrixName(int code) {
    return colourName(code, &ColourCode::matrix);
}

// Returns the first child of that type, or null. The pointer refers into atoms and lasts only
// while that vector is unchanged.
const std::vector<std::uint8_t>* FormatDescription::atom(std::string_view type) const {
    for (const auto& [name, payload] : atoms) {
        if (name == type) return &payload;
    }
    return nullptr;
}

bool FormatDescription::isDolbyVision() const {
    return std::any_of(atoms.begin(), atoms.end(), [](const auto& child) {
        return child.first.starts_with("dvc") || child.first.starts_with("dvv");
    });
}

// An entry without a colour box can still be high dynamic range through a 'dvc' or 'dvv' child box
// alone.
bool FormatDescription::isHighDynamicRange() const {
    return transferFunction == "SMPTE_ST_2084_PQ" || transferFunction == "ITU_R_2100_HLG" || isDolbyVision();
}

bool FormatDescription::isStereoMultiview() const {
    return atom("vexu") != nullptr || atom("lhvC") != nullptr;
}

// An encrypted or DRM entry type, or a protection scheme box among the children, marks the entry;
// the asset test's avc1-to-encv rename relies on the first check.
bool FormatDescription::isProtected() const {
    if (entryType == "encv" || entryType == "enca" || entryType == "drmi" || entryType == "drms") return true;
    return atom("sinf") != nullptr;
}

// Reduces the spacing by its gcd, so 40:30 gives 4:3. A short box or a zero term gives no ratio.
std::optional<std::pair<std::uint32_t, std::uint32_t>> FormatDescription::pixelAspect() const {
    const auto* box = atom("pasp");
    if (box == nullptr || box->size() < 8) return std::nullopt;
    BoxBytes spacing(*box);
    const auto horizontal = spacing.u32(), vertical = spacing.u32();
    if (horizontal == 0 || vertical == 0) return std::nullopt;
    const auto divisor = std::gcd(horizontal, vertical);
    return std::pair{horizontal / divisor, vertical / divisor};
}

std::pair<int, int> FormatDescription::pictureSize() const {
    // The clean aperture replaces the coded size only when both its width and height are whole
    // numbers (denominator 1) from 1 to 65535. Otherwise the entry's own width and height are
    // used.
    if (const auto* box = atom("clap"); box != nullptr && box->size() >= 32) {
        BoxBytes aperture(*box);
        const auto widthN = aperture.u32(), widthD = aperture.u32();
        const auto heightN = aperture.u32(), heightD = aperture.u32();
        if (widthD == 1 && heightD == 1 && widthN > 0 && heightN > 0 && widthN <= 65535 && heightN <= 65535)
            return {static_cast<int>(widthN), static_cast<int>(heightN)};
    }
    return {width, height};
}

platform::media::DecoderConfiguration FormatDescription::decoderConfiguration(std::int32_t timescale) const {
    platform::media::DecoderConfiguration configuration;
    configuration.timescale = timescale;
    configuration.width = width;
    configuration.height = height;
    // The clamp keeps a huge version 2 double rate within int range before the conversion.
    configuration.sampleRate = static_cast<int>(std::clamp(sampleRate, 0.0, 1'000'000.0));
    configuration.channels = channels;
    configuration.bitsPerCodedSample = bitsPerChannel;
    const auto extradata = [&](const char* type) {
        if (const auto* payload = atom(type)) configuration.extradata = *payload;
    };
    const auto& type = entryType;
    // The decoder is chosen by entry type; PCM alone is chosen by subtype. An entry no branch
    // names throws below.
    if (type == "avc1" || type == "avc3") {
        configuration.decoder = "h264";
        extradata("avcC");
    } else if (type == "hvc1" || type == "hev1" || type == "dvh1" || type == "dvhe") {
        configuration.decoder = "hevc";
        extradata("hvcC");
    } else if (type == "vp08") {
        configuration.decoder = "vp8";
    } else if (type == "vp09") {
        configuration.decoder = "vp9";
    } else if (type == "av01") {
        // The codec library's own AV1 decoder needs hardware.
        configuration.decoder = "libdav1d";
        extradata("av1C");
    } else if (type == "apch" || type == "apcn" || type == "apcs" || type == "apco" || type == "ap4h" ||
               type == "ap4x") {
        configuration.decoder = "prores";
    } else if (type == "jpeg" || type == "mjpa") {
        configuration.decoder = "mjpeg";
    } else if (type == "mp4v") {
        configuration.decoder = "mpeg4";
        if (const auto* esds = atom("esds")) {
            if (const auto stream = readElementaryStream(*esds))
                configuration.extradata = stream->specificInfo;
        }
    } else if (type == "mp4a") {
        // The decoder follows the stream's object type first; without an AAC stream, the '.mp3'
        // subtype set by readSoundEntry selects MP3.
        const auto stream = findElementaryStream(*this);
        if (stream && stream->objectType == 0x40) {
            configuration.decoder = "aac";
            if (stream) configuration.extradata = stream->specificInfo;
        } else if (mediaSubType == fourCharCode(".mp3")) {
            configuration.decoder = "mp3float";
        }
    } else if (type == ".mp3") {
        configuration.decoder = "mp3float";
    } else if (type == "ulaw" || type == "alaw") {
        configuration.decoder = type == "ulaw" ? "pcm_mulaw" : "pcm_alaw";
    } else if (type == "ima4") {
        // QuickTime IMA: 34 bytes per channel hold 64 frames.
        configuration.decoder = "adpcm_ima_qt";
        configuration.blockAlign = 34 * std::max(channels, 1);
    } else if (type == "ac-3") {
        configuration.decoder = "ac3";
    } else if (type == "ec-3") {
        configuration.decoder = "eac3";
    } else if (type == "alac") {
        // The decoder takes the configuration as a whole box; a QuickTime entry keeps it in a wave box.
        const std::vector<std::uint8_t>* alac = atom("alac");
        // wrapped owns the wave box's children, so the alac pointer taken from it stays valid
        // until the bytes are copied.
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> wrapped;
        if (alac == nullptr) {
            if (const auto* wave = atom("wave")) {
                wrapped = childBoxes(*wave);
                for (const auto& [name, payload] : wrapped) {
                    if (name == "alac") {
                        alac = &payload;
                        break;
                    }
                }
            }
        }
        if (alac != nullptr) {
            // The stored payload lacks its 8-byte header, so size, type and payload are rebuilt.
            // For example, a 36-byte payload becomes a 44-byte box starting 00 00 00 2C.
            const auto size = static_cast<std::uint32_t>(alac->size() + 8);
            auto& box = configuration.extradata;
            box.reserve(size);
            for (int shift = 24; shift >= 0; shift -= 8)
                box.push_back(static_cast<std::uint8_t>(size >> shift));
            for (const char letter : std::string_view("alac"))
                box.push_back(static_cast<std::uint8_t>(letter));
            box.insert(box.end(), alac->begin(), alac->end());
        }
        configuration.decoder = "alac";
    } else if (type == "Opus") {
        // The decoder takes the configuration as an Ogg Opus header: dOps's fields in little-endian.
        if (const auto* dOps = atom("dOps"); dOps != nullptr && dOps->size() >= 11 && (*dOps)[0] == 0) {
            const auto& d = *dOps;
            auto& head = configuration.extradata;
            const std::string_view magic = "OpusHead";
            head.assign(magic.begin(), magic.end());
            // dOps is big-endian: byte 1 holds channels, 2-3 pre-skip, 4-7 input rate, 8-9 output
            // gain and 10 the mapping family. The header writes version 1 and reverses each
            // multi-byte field.
            head.insert(head.end(), {1, d[1], d[3], d[2], d[7], d[6], d[5], d[4], d[9], d[8], d[10]});
            // Mapping families other than 0 carry stream counts and a mapping of the channels.
            if (d[10] != 0) {
                // The table adds a stream count, a coupled count and one byte per channel, so 6
                // channels need 11 + 2 + 6 = 19 bytes.
                if (d.size() < 13u + d[1]) throw MediaError("malformed Opus configuration");
                head.insert(head.end(), d.begin() + 11, d.begin() + 13 + d[1]);
            }
        }
        configuration.decoder = "opus";
        configuration.sampleRate = 48000;
    } else if (type == "fLaC") {
        // dfLa: version and flags, then metadata blocks, the first of them STREAMINFO.
        constexpr std::size_t streamInfoSize = 34;
        if (const auto* dfLa = atom("dfLa");
            dfLa != nullptr && dfLa->size() >= 8 + streamInfoSize && ((*dfLa)[4] & 0x7F) == 0) {
            configuration.extradata.assign(dfLa->begin() + 8, dfLa->begin() + 8 + streamInfoSize);
        }
        configuration.decoder = "flac";
    } else if (mediaSubType == fourCharCode("lpcm")) {
        configuration.decoder = pcmDecoder(*this);
        // blockAlign is one frame's bytes, so stereo 16-bit gives 2 * 2 = 4. Widths under 8 bits
        // count as one byte.
        configuration.blockAlign = channels * std::max(bitsPerChannel / 8, 1);
    }
    if (configuration.decoder.empty()) throw MediaError("no decoder for the sample entry '" + type + "'");
    return configuration;
}

// Only plain AAC (subtype 'aac ' on an mp4a entry) gives its config. HE-AAC subtypes, a missing
// stream or an empty config give nullopt.
std::optional<std::vector<std::uint8_t>> audioSpecificConfig(const FormatDescription& description) {
    if (description.entryType != "mp4a" || description.mediaSubType != fourCharCode("aac ")) return std::nullopt;
    const auto stream = findElementaryStream(description);
    if (!stream || stream->specificInfo.empty()) return std::nullopt;
    return stream->specificInfo;
}

std::vector<FormatDescription> readSampleDescriptions(std::string_view mediaType,
                                                      std::span<const std::uint8_t> stsd) {
    // After the 4 version-and-flags bytes comes the entry count. Each entry is a size followed by
    // a body that starts with its 4-byte type.
    BoxBytes box(stsd);
    box.skip(4);
    const auto count = box.u32();
    // Every entry takes at least its 8-byte header.
    if (count > box.remaining() / 8) malformedMovie();
    std::vector<FormatDescription> descriptions;
    descriptions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto size = box.u32();
        // The size includes its own 4 bytes, already read. 16 covers size, type and the 8 reserved
        // and index bytes.
        if (size < 16 || size - 4 > box.remaining()) malformedMovie();
        const auto body = box.take(size - 4);
        FormatDescription description;
        description.mediaType = std::string(mediaType);
        description.entryType.assign(body.begin(), body.begin() + 4);
        description.mediaSubType = fourCharCode(description.entryType);
        description.entry.reserve(size);
        // The size is rebuilt in front of the body, so entry's length always equals the stated
        // size.
        description.entry = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                             static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        description.entry.insert(description.entry.end(), body.begin(), body.end());
        BoxBytes entry(body.subspan(4));
        entry.skip(8);  // reserved and data reference index
        // Other media types keep only their type and raw bytes, with no atoms.
        if (mediaType == "vide") {
            if (entry.remaining() < visualEntryLength - 8) malformedMovie();
            readVisualEntry(description, entry);
        } else if (mediaType == "soun") {
            if (entry.remaining() < soundEntryLength - 8) malformedMovie();
            readSoundEntry(description, entry);
        }
        descriptions.push_back(std::move(description));
    }
    return descriptions;
}

}  // namespace zorvane::media
