#include "native/pdf/pdf_image_deduplication.h"

#include <algorithm>
#include <list>
#include <map>
#include <utility>

#include "native/pdf/pdf_image_samples.h"

namespace brimvaler_pdf {

std::uint64_t imageHash(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (std::uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string imageSignature(QPDFObjectHandle dictionary, bool raw) {
    static const char* const keys[] = {
        "/Width", "/Height", "/BitsPerComponent", "/ColorSpace", "/Decode", "/ImageMask",
        "/Mask",  "/SMask",  "/Intent",           "/Interpolate"};
    std::string signature;
    auto add = [&](const char* key) {
        signature += key;
        signature += '=';
        signature += dictionary.getKey(key).unparseResolved();
        signature += ';';
    };
    for (const char* key : keys) add(key);
    if (raw) {
        add("/Filter");
        add("/DecodeParms");
    }
    return signature;
}

namespace {

struct DedupeEntry {
    QPDFObjectHandle image;
    std::string signature;
    SharedBytes bytes;
};

class DedupeCache {
public:
    explicit DedupeCache(brimvaler_pdf_budget& budget) : budget_(budget) {}

    void visit(QPDFObjectHandle& image, QPDFObjectHandle& xobjects, const std::string& key) {
        QPDFObjectHandle dictionary = image.getDict();
        const FullDecode check = checkFullDecode(image, budget_);
        SharedBytes bytes;
        if (check.possible)
            bytes = readSamples(image, true, budget_, decodedSizeHint(dictionary, budget_));
        else
            bytes = check.rawRead ? check.raw : readSamples(image, false, budget_);
        if (!bytes || bytes->empty()) return;
        const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                                 bytes->size());
        const Key cacheKey{imageHash(view), bytes->size()};
        std::string signature = imageSignature(dictionary, !check.possible);

        std::list<DedupeEntry>& entries = cache_[cacheKey];
        for (const DedupeEntry& entry : entries) {
            if (entry.signature != signature || *entry.bytes != *bytes) continue;
            if (!entry.image.isSameObjectAs(image)) xobjects.replaceKey(key, entry.image);
            return;
        }
        const std::uint64_t size = bytes->size();
        if (size > budget_.dedupe_cache_bytes) {
            if (entries.empty()) cache_.erase(cacheKey);
            return;
        }
        if (total_ + size > budget_.dedupe_cache_bytes) {
            // All or nothing: the cache is emptied rather than trimmed.
            cache_.clear();
            total_ = 0;
            ++budget_.cache_resets;
        }
        total_ += size;
        budget_.peak_cache_bytes = std::max(budget_.peak_cache_bytes, total_);
        cache_[cacheKey].push_back({image, std::move(signature), std::move(bytes)});
    }

private:
    // Hash first, then byte count.
    using Key = std::pair<std::uint64_t, std::uint64_t>;

    brimvaler_pdf_budget& budget_;
    std::map<Key, std::list<DedupeEntry>> cache_;
    std::uint64_t total_ = 0;
};

}  // namespace

void deduplicateImages(std::vector<QPDFPageObjectHelper>& pages, brimvaler_pdf_budget& budget) {
    DedupeCache cache(budget);
    for (auto& page : pages) {
        page.forEachImage(true,
                          [&](QPDFObjectHandle& image, QPDFObjectHandle& xobjects, const std::string& key) {
                              try {
                                  cache.visit(image, xobjects, key);
                              } catch (const std::exception&) {
                                  // This reference stays as it is.
                              }
                          });
    }
}

}  // namespace brimvaler_pdf
