#include "native/pdf/pdf_limits.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "native/pdf/pdf_content_interpreter.h"
#include "native/pdf/pdf_image_samples.h"

namespace brimvaler_pdf {
namespace {

constexpr std::uint64_t defaultStreamBytes = 134'217'728;
constexpr std::uint64_t defaultDocumentBytes = 536'870'912;
constexpr std::uint64_t defaultJPEGBuffer = 536'870'912;
constexpr std::uint64_t defaultJPEGScans = 1'000;
// Per page: tens of thousands of small marks, never the millions nested forms can multiply to.
constexpr std::uint64_t defaultFormDraws = 50'000;

// The frame header's first six bytes: precision, height, width, components.
constexpr std::size_t frameHeaderBytes = 6;

// Counts decoded bytes, throwing OverLimit once one stream or the whole document passes its limit.
class DecodedCounter final : public Pipeline {
public:
    DecodedCounter(std::uint64_t streamLimit, std::uint64_t documentLimit, std::uint64_t& documentBytes)
        : Pipeline("Brimvaler decoded counter", nullptr),
          streamLimit_(streamLimit),
          documentLimit_(documentLimit),
          documentBytes_(documentBytes) {}

    void write(unsigned char const*, std::size_t length) override {
        bytes_ += length;
        documentBytes_ += length;
        if (bytes_ > streamLimit_) {
            over = "a stream of the PDF decodes to more than " + std::to_string(streamLimit_) + " bytes";
        } else if (documentBytes_ > documentLimit_) {
            over = "the streams of the PDF decode to more than " + std::to_string(documentLimit_) + " bytes";
        }
        if (!over.empty()) throw OverLimit(over);
    }
    void finish() override {}

    std::string over;

private:
    std::uint64_t streamLimit_;
    std::uint64_t documentLimit_;
    std::uint64_t& documentBytes_;
    std::uint64_t bytes_ = 0;
};

bool hasName(QPDFObjectHandle dictionary, const char* key, const char* name) {
    QPDFObjectHandle value = dictionary.getKey(key);
    return value.isName() && value.getName() == name;
}

// Pipes a stream into a counting pipeline; qpdf swallows a pipeline's exception for data it reads
// from the file, so the pipeline's own record says whether it stopped.
template <class Sink>
void pipeThrough(QPDFObjectHandle stream, Sink& sink, qpdf_stream_decode_level_e level) {
    try {
        stream.pipeStreamData(&sink, nullptr, 0, level, true, false);
    } catch (const OverLimit&) {
    } catch (const std::exception&) {
        // A damaged stream is no cost: whatever reads it later stops where qpdf did.
    }
}

}  // namespace

void copyMessage(std::string_view text, char* message, std::size_t length) {
    if (message == nullptr || length == 0) return;
    const std::size_t count = std::min(text.size(), length - 1);
    std::memcpy(message, text.data(), count);
    message[count] = '\0';
}

JPEGScanCounter::JPEGScanCounter(std::uint64_t maximumScans, std::uint64_t maximumBuffer)
    : Pipeline("Brimvaler JPEG scans", nullptr), maximumScans_(maximumScans), maximumBuffer_(maximumBuffer) {}

std::uint64_t JPEGScanCounter::multiScanBuffer() const {
    if (width_ == 0 || (!progressive_ && scans_ < 2)) return 0;
    return 2 * std::uint64_t{width_} * height_ * components_;
}

std::string JPEGScanCounter::overLimit() const {
    if (scans_ > maximumScans_)
        return "a JPEG image of the PDF has more than " + std::to_string(maximumScans_) + " scans";
    if (multiScanBuffer() > maximumBuffer_)
        return "a JPEG image of the PDF needs more than " + std::to_string(maximumBuffer_) +
               " bytes to decode";
    return {};
}

void JPEGScanCounter::markerFound(std::uint8_t code) {
    code_ = code;
    if (code == 0xD9) {
        state_ = State::done;
    } else if (code == 0x01 || (code >= 0xD0 && code <= 0xD7) || code == 0xD8) {
        state_ = State::marker;
    } else {
        state_ = State::length1;
    }
}

void JPEGScanCounter::segmentEnded() {
    const bool startOfFrame =
        code_ >= 0xC0 && code_ <= 0xCF && code_ != 0xC4 && code_ != 0xC8 && code_ != 0xCC;
    if (startOfFrame && width_ == 0 && header_.size() >= frameHeaderBytes) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(header_[i]));
        };
        height_ = (byte(1) << 8) | byte(2);
        width_ = (byte(3) << 8) | byte(4);
        components_ = byte(5);
        progressive_ = code_ == 0xC2 || code_ == 0xC6 || code_ == 0xCA || code_ == 0xCE;
    }
    header_.clear();
    if (code_ == 0xDA) {
        ++scans_;
        state_ = State::entropy;
    } else {
        state_ = State::marker;
    }
    if (const std::string over = overLimit(); !over.empty()) throw OverLimit(over);
}

void JPEGScanCounter::write(unsigned char const* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = data[i];
        switch (state_) {
            case State::start:
                state_ = byte == 0xFF ? State::start2 : State::done;
                break;
            case State::start2:
                state_ = byte == 0xD8 ? State::marker : State::done;
                break;
            case State::marker:
                // Anything but a marker here is damage: libjpeg stops, and so does the count.
                state_ = byte == 0xFF ? State::markerCode : State::done;
                break;
            case State::markerCode:
                if (byte != 0xFF) markerFound(byte);
                break;
            case State::length1:
                remaining_ = std::size_t{byte} << 8;
                state_ = State::length2;
                break;
            case State::length2:
                remaining_ |= byte;
                if (remaining_ < 2) {
                    state_ = State::done;
                } else {
                    remaining_ -= 2;
                    state_ = State::payload;
                    if (remaining_ == 0) segmentEnded();
                }
                break;
            case State::payload: {
                // The rest of a payload is skipped in one step; a frame header's first bytes are kept.
                const std::size_t take = std::min(remaining_, length - i);
                if (header_.size() < frameHeaderBytes) {
                    const std::size_t keep = std::min(take, frameHeaderBytes - header_.size());
                    header_.append(reinterpret_cast<const char*>(data + i), keep);
                }
                remaining_ -= take;
                i += take - 1;
                if (remaining_ == 0) segmentEnded();
                break;
            }
            case State::entropy: {
                const void* found = std::memchr(data + i, 0xFF, length - i);
                if (found == nullptr) {
                    i = length - 1;
                } else {
                    i = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
                    state_ = State::entropyMarker;
                }
                break;
            }
            case State::entropyMarker:
                if (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7)) {
                    state_ = State::entropy;
                } else if (byte != 0xFF) {
                    markerFound(byte);
                }
                break;
            case State::done:
                return;
        }
    }
}

brimvaler_pdf_limits limitsWithDefaults(const brimvaler_pdf_limits* given) {
    brimvaler_pdf_limits limits = given != nullptr ? *given : brimvaler_pdf_limits{};
    if (limits.max_stream_bytes == 0) limits.max_stream_bytes = defaultStreamBytes;
    if (limits.max_document_bytes == 0) limits.max_document_bytes = defaultDocumentBytes;
    if (limits.max_jpeg_buffer_bytes == 0) limits.max_jpeg_buffer_bytes = defaultJPEGBuffer;
    if (limits.max_jpeg_scans == 0) limits.max_jpeg_scans = defaultJPEGScans;
    if (limits.max_form_draws == 0) limits.max_form_draws = defaultFormDraws;
    return limits;
}

void checkLimits(QPDF& pdf, brimvaler_pdf_limits& limits) {
    std::uint64_t documentBytes = 0;
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (!object.isStream()) continue;
        QPDFObjectHandle dictionary = object.getDict();
        // Attachments are carried through, never interpreted or drawn.
        if (hasName(dictionary, "/Type", "/EmbeddedFile")) continue;
        if (hasName(dictionary, "/Subtype", "/Image")) {
            const auto names = filterNames(dictionary);
            if (!names || names->empty() || names->back() != "/DCTDecode") continue;
            JPEGScanCounter counter(limits.max_jpeg_scans, limits.max_jpeg_buffer_bytes);
            pipeThrough(object, counter, qpdf_dl_generalized);
            if (const std::string over = counter.overLimit(); !over.empty()) throw OverLimit(over);
            continue;
        }
        DecodedCounter counter(limits.max_stream_bytes, limits.max_document_bytes, documentBytes);
        pipeThrough(object, counter, qpdf_dl_generalized);
        if (!counter.over.empty()) throw OverLimit(counter.over);
    }
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (const auto page = pageOverDraws(pages, limits.max_form_draws)) {
        limits.page_over_draws = *page + 1;
        throw OverLimit("page " + std::to_string(*page + 1) + " of the PDF draws its forms more than " +
                        std::to_string(limits.max_form_draws) + " times or more than " +
                        std::to_string(maximumPageOperators) +
                        " operators, or nests them too deeply or in a loop");
    }
}

}  // namespace brimvaler_pdf

extern "C" int brimvaler_pdf_check_limits(const char* input_path, brimvaler_pdf_limits* limits, char* message,
                                          size_t message_length) {
    if (input_path == nullptr) {
        brimvaler_pdf::copyMessage("invalid PDF optimizer arguments", message, message_length);
        return -1;
    }
    brimvaler_pdf_limits defaults{};
    brimvaler_pdf_limits& chosen = limits != nullptr ? *limits : defaults;
    chosen = brimvaler_pdf::limitsWithDefaults(&chosen);
    chosen.pages = 0;
    chosen.page_over_draws = 0;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(input_path, nullptr);
        chosen.pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
        try {
            brimvaler_pdf::checkLimits(pdf, chosen);
        } catch (const brimvaler_pdf::OverLimit& over) {
            brimvaler_pdf::copyMessage(over.what(), message, message_length);
            return 0;
        }
        return 1;
    } catch (const std::exception& error) {
        brimvaler_pdf::copyMessage(error.what(), message, message_length);
    } catch (...) {
        brimvaler_pdf::copyMessage("unknown qpdf failure", message, message_length);
    }
    return -1;
}
