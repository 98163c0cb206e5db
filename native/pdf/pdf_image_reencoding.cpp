#include "native/pdf/pdf_image_reencoding.h"

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <memory>
#include <set>

#include "native/jpeg/brimvaler_jpeg.h"
#include "native/pdf/pdf_image_samples.h"
#include "native/pdf/pdf_limits.h"
#include "native/pdf/pdf_resampler.h"
#include "platform/image/image_destination.h"
#include "platform/runtime/task.h"

namespace brimvaler_pdf {

std::optional<Profile> profileForLevel(int level) {
    switch (level) {
        case 1:
            return Profile{150, 2400, 85, false};
        case 2:
            return Profile{96, 1600, 75, false};
        case 3:
            return Profile{64, 1000, 38, true};
        default:
            return std::nullopt;
    }
}

int colorComponents(QPDFObjectHandle colorSpace) {
    if (colorSpace.isName()) {
        if (colorSpace.getName() == "/DeviceGray") return 1;
        if (colorSpace.getName() == "/DeviceRGB") return 3;
        return 0;
    }
    if (!colorSpace.isArray() || colorSpace.getArrayNItems() < 2) return 0;
    QPDFObjectHandle family = colorSpace.getArrayItem(0);
    QPDFObjectHandle profile = colorSpace.getArrayItem(1);
    if (!family.isName() || family.getName() != "/ICCBased" || !profile.isStream()) return 0;
    QPDFObjectHandle n = profile.getDict().getKey("/N");
    if (!n.isInteger() || (n.getIntValue() != 1 && n.getIntValue() != 3)) return 0;
    return static_cast<int>(n.getIntValue());
}

namespace {

std::string bufferBytes(Pl_Buffer& buffer) {
    std::shared_ptr<Buffer> bytes = buffer.getBufferSharedPointer();
    if (!bytes || bytes->getSize() == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct JPEGFree {
    void operator()(unsigned char* pixels) const { brimvaler_jpeg_free(pixels); }
};

// A displayed size in pixels for the profile, at least 1 and at most the image's own.
long long targetPixels(double displayed, double dpi, long long limit) {
    const double pixels = std::ceil(displayed * dpi / 72.0);
    if (std::isnan(pixels) || pixels >= static_cast<double>(limit)) return limit;
    if (pixels < 1) return 1;
    return static_cast<long long>(pixels);
}

// /DCTDecode alone, with no decode parameters to honour.
bool isPlainJPEG(QPDFObjectHandle dictionary) {
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    const bool dct = (filter.isName() && filter.getName() == "/DCTDecode") ||
                     (filter.isArray() && filter.getArrayNItems() == 1 && filter.getArrayItem(0).isName() &&
                      filter.getArrayItem(0).getName() == "/DCTDecode");
    if (!dct) return false;
    auto empty = [](QPDFObjectHandle parameters) {
        return parameters.isNull() || (parameters.isDictionary() && parameters.getKeys().empty());
    };
    QPDFObjectHandle parameters = dictionary.getKey("/DecodeParms");
    if (empty(parameters)) return true;
    return parameters.isArray() && parameters.getArrayNItems() == 1 && empty(parameters.getArrayItem(0));
}

struct SoftMaskReplacement {
    QPDFObjectHandle mask;
    std::string bytes;
    std::size_t oldBytes = 0;
};

std::optional<SoftMaskReplacement> prepareSoftMask(QPDFObjectHandle mask,
                                                   const std::map<QPDFObjGen, int>& softMaskUsers,
                                                   long long width, long long height, long long newWidth,
                                                   long long newHeight, brimvaler_pdf_budget& budget) {
    if (!mask.isStream() || !mask.isIndirect()) return std::nullopt;
    auto users = softMaskUsers.find(mask.getObjGen());
    if (users == softMaskUsers.end() || users->second != 1) return std::nullopt;
    QPDFObjectHandle dictionary = mask.getDict();
    QPDFObjectHandle w = dictionary.getKey("/Width");
    QPDFObjectHandle h = dictionary.getKey("/Height");
    QPDFObjectHandle bits = dictionary.getKey("/BitsPerComponent");
    QPDFObjectHandle imageMask = dictionary.getKey("/ImageMask");
    if (!w.isInteger() || !h.isInteger() || w.getIntValue() != width || h.getIntValue() != height ||
        !bits.isInteger() || bits.getIntValue() != 8 ||
        colorComponents(dictionary.getKey("/ColorSpace")) != 1 || !dictionary.getKey("/SMask").isNull() ||
        !dictionary.getKey("/Mask").isNull() || (imageMask.isBool() && imageMask.getBoolValue()))
        return std::nullopt;
    // The caller checked that width x height x its components fits in 64 bits.
    const std::uint64_t samples = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (samples > budget.max_decoded_bytes) return std::nullopt;
    FullDecode check = checkFullDecode(mask, budget);
    if (!check.possible) return std::nullopt;
    SharedBytes decoded = readSamples(mask, true, budget, samples);
    if (!decoded || decoded->size() != samples) return std::nullopt;
    SharedBytes raw = check.raw ? check.raw : readSamples(mask, false, budget);
    if (!raw) return std::nullopt;
    std::vector<std::uint8_t> resampled =
        resample(bytesOf(*decoded), static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                 static_cast<std::size_t>(newWidth), static_cast<std::size_t>(newHeight), 1);
    if (resampled.empty()) return std::nullopt;
    std::string deflated = deflateBytes(resampled);
    if (deflated.empty()) return std::nullopt;
    return SoftMaskReplacement{mask, std::move(deflated), raw->size()};
}

// What libjpeg holds for a multi-scan JPEG's coefficients; 0 for a single scan.
std::uint64_t multiScanBuffer(const std::string& jpeg) {
    JPEGScanCounter counter(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
    counter.write(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    return counter.multiScanBuffer();
}

// The image road's encoder at the level's quality, before the lossless pass.
std::string encodeSequential(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                             int components, int quality, bool trellisTrial) {
    namespace image = platform::image;
    image::Image picture;
    picture.width = width;
    picture.height = height;
    picture.componentsPerPixel = components;
    picture.alphaInfo = image::AlphaInfo::none;
    picture.colorSpace = components == 1 ? image::ColorSpace::genericGray() : image::ColorSpace::sRGB();
    picture.bytesPerRow = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    if (samples.size() != picture.bytesPerRow * height)
        throw std::runtime_error("JPEG samples of the wrong size");
    image::assignBytes(picture.data, samples.data(), samples.data() + samples.size());
    image::DestinationOptions options;
    options.jpegQuality = quality;
    options.trellisTrial = trellisTrial;
    const auto baseline = image::encodeJPEG(picture, options);
    picture = {};
    if (!baseline || baseline->empty()) throw std::runtime_error("the JPEG encoder refused the image");
    return std::string(baseline->begin(), baseline->end());
}

// The progressive scans of the image road's lossless pass, where they are smaller.
void keepSmallerProgressive(std::string& jpeg) {
    unsigned char* progressive = nullptr;
    std::size_t length = 0;
    if (brimvaler_jpeg_recompress(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                                  &progressive, &length) != 1)
        return;
    const std::unique_ptr<unsigned char, JPEGFree> owned(progressive);
    if (length < jpeg.size()) jpeg.assign(reinterpret_cast<const char*>(progressive), length);
}

// An image whose new JPEG still waits for the lossless pass before the size rule decides.
struct Pending {
    QPDFObjectHandle image;
    std::string jpeg;
    long long newWidth = 0;
    long long newHeight = 0;
    double oldBytes = 0;
    std::optional<SoftMaskReplacement> softMask;
    bool failed = false;
};

// Whether replacing the pending image could change what reading this one reads.
bool replacementReaches(const Pending& pending, QPDFObjectHandle image) {
    QPDFObjectHandle replacedImage = pending.image;
    std::set<QPDFObjGen> replaced{replacedImage.getObjGen()};
    if (pending.softMask) {
        QPDFObjectHandle replacedMask = pending.softMask->mask;
        replaced.insert(replacedMask.getObjGen());
    }
    if (replaced.count(image.getObjGen())) return true;
    QPDFObjectHandle mask = image.getDict().getKey("/SMask");
    return mask.isIndirect() && replaced.count(mask.getObjGen());
}

void replaceIfSmaller(const Pending& p) {
    const double newBytes =
        static_cast<double>(p.jpeg.size()) + (p.softMask ? static_cast<double>(p.softMask->bytes.size()) : 0);
    if (!(newBytes < 0.98 * p.oldBytes)) return;

    QPDFObjectHandle image = p.image;
    QPDFObjectHandle dictionary = image.getDict();
    image.replaceStreamData(p.jpeg, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    dictionary.replaceKey("/Width", QPDFObjectHandle::newInteger(p.newWidth));
    dictionary.replaceKey("/Height", QPDFObjectHandle::newInteger(p.newHeight));
    if (p.softMask) {
        QPDFObjectHandle mask = p.softMask->mask;
        mask.replaceStreamData(p.softMask->bytes, QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
        QPDFObjectHandle maskDictionary = mask.getDict();
        maskDictionary.replaceKey("/Width", QPDFObjectHandle::newInteger(p.newWidth));
        maskDictionary.replaceKey("/Height", QPDFObjectHandle::newInteger(p.newHeight));
    }
}

struct Reencoding {
    const ImageUses& uses;
    const Profile& profile;
    brimvaler_pdf_budget& budget;
    const std::map<QPDFObjGen, int>& softMaskUsers;
};

// Reads, scales and encodes one image, leaving in pending what the lossless pass and the size rule
// still decide; true when it was left because it is too large to decode within the ceiling.
bool reencodeImage(QPDFObjectHandle image, const Reencoding& job, std::unique_ptr<Pending>& pending) {
    QPDFObjectHandle dictionary = image.getDict();
    QPDFObjectHandle widthValue = dictionary.getKey("/Width");
    QPDFObjectHandle heightValue = dictionary.getKey("/Height");
    QPDFObjectHandle bits = dictionary.getKey("/BitsPerComponent");
    QPDFObjectHandle imageMask = dictionary.getKey("/ImageMask");
    if (!widthValue.isInteger() || !heightValue.isInteger() || !bits.isInteger() || bits.getIntValue() != 8 ||
        !dictionary.getKey("/Mask").isNull() || (imageMask.isBool() && imageMask.getBoolValue()))
        return false;
    const int components = colorComponents(dictionary.getKey("/ColorSpace"));
    const long long width = widthValue.getIntValue();
    const long long height = heightValue.getIntValue();
    std::uint64_t decodedSize = 0;
    if (components == 0 || width < 1 || height < 1 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                               &decodedSize) ||
        __builtin_mul_overflow(decodedSize, static_cast<std::uint64_t>(components), &decodedSize))
        return false;

    long long targetWidth = width;
    long long targetHeight = height;
    if (const ImageUse* use = job.uses.find(image.getObjGen());
        use && use->displayWidth > 0 && use->displayHeight > 0) {
        targetWidth = targetPixels(use->displayWidth, job.profile.dpi, width);
        targetHeight = targetPixels(use->displayHeight, job.profile.dpi, height);
    }
    const long long longest = std::max(targetWidth, targetHeight);
    if (longest > job.profile.maxPixels) {
        const double scale = static_cast<double>(job.profile.maxPixels) / static_cast<double>(longest);
        targetWidth =
            std::max(1LL, static_cast<long long>(std::ceil(static_cast<double>(targetWidth) * scale)));
        targetHeight =
            std::max(1LL, static_cast<long long>(std::ceil(static_cast<double>(targetHeight) * scale)));
    }
    // A side that would shrink by less than a tenth keeps its size.
    const long long newWidth =
        targetWidth <= static_cast<long long>(std::floor(0.9 * static_cast<double>(width))) ? targetWidth
                                                                                            : width;
    const long long newHeight =
        targetHeight <= static_cast<long long>(std::floor(0.9 * static_cast<double>(height))) ? targetHeight
                                                                                              : height;

    std::vector<std::uint8_t> samples;
    SharedBytes raw;
    const std::uint64_t largeJPEG = std::min<std::uint64_t>(job.budget.max_decoded_bytes, 0x4000000);
    if (decodedSize > largeJPEG && isPlainJPEG(dictionary) && (newWidth < width || newHeight < height)) {
        // libjpeg scales while it decodes, so a huge photo never exists at full size.
        raw = readSamples(image, false, job.budget);
        if (!raw || width > INT_MAX || height > INT_MAX) return false;
        unsigned char* pixels = nullptr;
        int outWidth = 0;
        int outHeight = 0;
        if (brimvaler_jpeg_decode_scaled(
                reinterpret_cast<const unsigned char*>(raw->data()), raw->size(), static_cast<int>(width),
                static_cast<int>(height), components, static_cast<int>(newWidth), static_cast<int>(newHeight),
                static_cast<std::size_t>(job.budget.max_decoded_bytes), &pixels, &outWidth, &outHeight) != 1)
            return multiScanBuffer(*raw) > job.budget.max_decoded_bytes;
        std::unique_ptr<unsigned char, JPEGFree> owned(pixels);
        std::uint64_t outBytes = 0;
        if (outWidth < 1 || outHeight < 1 ||
            __builtin_mul_overflow(static_cast<std::uint64_t>(outWidth),
                                   static_cast<std::uint64_t>(outHeight), &outBytes) ||
            __builtin_mul_overflow(outBytes, static_cast<std::uint64_t>(components), &outBytes))
            return false;
        job.budget.peak_decoded_bytes = std::max(job.budget.peak_decoded_bytes, outBytes);
        samples =
            resample({owned.get(), static_cast<std::size_t>(outBytes)}, static_cast<std::size_t>(outWidth),
                     static_cast<std::size_t>(outHeight), static_cast<std::size_t>(newWidth),
                     static_cast<std::size_t>(newHeight), components);
    } else {
        if (decodedSize > job.budget.max_decoded_bytes) return true;
        FullDecode check = checkFullDecode(image, job.budget);
        if (!check.possible) return false;
        raw = check.raw;
        SharedBytes decoded = readSamples(image, true, job.budget, static_cast<std::size_t>(decodedSize));
        if (!decoded || decoded->size() != decodedSize) return false;
        samples =
            resample(bytesOf(*decoded), static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                     static_cast<std::size_t>(newWidth), static_cast<std::size_t>(newHeight), components);
    }
    if (samples.empty()) return false;
    std::string jpeg =
        encodeSequential(samples, static_cast<std::uint32_t>(newWidth), static_cast<std::uint32_t>(newHeight),
                         components, job.profile.quality, job.profile.trellisTrial);
    samples = {};
    if (!raw) raw = readSamples(image, false, job.budget);
    if (!raw || jpeg.empty()) return false;

    std::optional<SoftMaskReplacement> softMask;
    QPDFObjectHandle mask = dictionary.getKey("/SMask");
    if (!mask.isNull()) {
        softMask = prepareSoftMask(mask, job.softMaskUsers, width, height, newWidth, newHeight, job.budget);
        if (!softMask) return false;  // never re-encode an image without its soft mask
    }
    const double oldBytes =
        static_cast<double>(raw->size()) + (softMask ? static_cast<double>(softMask->oldBytes) : 0);
    pending = std::make_unique<Pending>(
        Pending{image, std::move(jpeg), newWidth, newHeight, oldBytes, std::move(softMask)});
    return false;
}

}  // namespace

std::string encodeJPEG(std::span<const std::uint8_t> samples, std::uint32_t width, std::uint32_t height,
                       int components, int quality, bool trellisTrial) {
    std::string jpeg = encodeSequential(samples, width, height, components, quality, trellisTrial);
    keepSmallerProgressive(jpeg);
    return jpeg;
}

std::string deflateBytes(std::span<const std::uint8_t> bytes) {
    Pl_Buffer output("brimvaler flate");
    Pl_Flate deflater("brimvaler flate", &output, Pl_Flate::a_deflate, 65536);
    deflater.write(bytes.data(), bytes.size());
    deflater.finish();
    return bufferBytes(output);
}

void optimizeImages(std::vector<QPDFPageObjectHelper>& pages, const ImageUses& uses, const Profile& profile,
                    brimvaler_pdf_budget& budget) {
    std::map<QPDFObjGen, int> softMaskUsers;
    std::set<QPDFObjGen> counted;
    for (auto& page : pages) {
        page.forEachImage(true, [&](QPDFObjectHandle& image, QPDFObjectHandle&, const std::string&) {
            if (!image.isIndirect() || !counted.insert(image.getObjGen()).second) return;
            QPDFObjectHandle mask = image.getDict().getKey("/SMask");
            if (mask.isStream() && mask.isIndirect()) ++softMaskUsers[mask.getObjGen()];
        });
    }

    const Reencoding job{uses, profile, budget, softMaskUsers};
    std::set<QPDFObjGen> handled;
    // The lossless pass of one image, a serial scan search, runs on another processor while the
    // next image is read, scaled and encoded; only then is the first one replaced. Any failure
    // leaves its image exactly as it was.
    std::unique_ptr<Pending> waiting;
    const auto search = [](std::unique_ptr<Pending>& pending) {
        // Only the bytes are touched here: qpdf's objects stay with the thread that reads them.
        try {
            keepSmallerProgressive(pending->jpeg);
        } catch (const std::exception&) {
            pending->failed = true;
        }
    };
    const auto replace = [](std::unique_ptr<Pending>& pending) {
        try {
            if (pending && !pending->failed) replaceIfSmaller(*pending);
        } catch (const std::exception&) {
        }
        pending.reset();
    };
    for (auto& page : pages) {
        page.forEachImage(true, [&](QPDFObjectHandle& image, QPDFObjectHandle&, const std::string&) {
            if (!image.isIndirect() || !handled.insert(image.getObjGen()).second) return;
            if (waiting && replacementReaches(*waiting, image)) {
                search(waiting);
                replace(waiting);
            }
            const std::uint64_t stopped = budget.skipped_over_budget;
            bool tooLarge = false;
            std::unique_ptr<Pending> next;
            {
                // This thread reads, so that the decoded pictures stay in its memory.
                platform::TaskGroup lossless;
                if (waiting) lossless.spawn([&] { search(waiting); });
                try {
                    tooLarge = reencodeImage(image, job, next);
                } catch (const std::exception&) {
                    next.reset();
                }
                lossless.waitAll();
            }
            replace(waiting);
            waiting = std::move(next);
            if (tooLarge || budget.skipped_over_budget != stopped) ++budget.skipped_too_large;
        });
    }
    if (waiting) {
        search(waiting);
        replace(waiting);
    }
}

}  // namespace brimvaler_pdf
