#include "platform/pdf/pdf_document.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qpdf/Constants.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/fs/regular_file.h"
#include "platform/pdf/pdf_document_state.h"

namespace platform::pdf {

namespace detail {

namespace {

std::mutex popplerMutex;

void ignorePopplerMessage(const std::string&, void*) {}

}  // namespace

std::unique_lock<std::mutex> lockPoppler() {
    std::unique_lock lock(popplerMutex);
    // Damaged files would otherwise fill standard error; the failures reach the caller as results.
    static const bool quiet = [] {
        poppler::set_debug_error_function(&ignorePopplerMessage, nullptr);
        return true;
    }();
    (void)quiet;
    return lock;
}

void PopplerDeleter::operator()(poppler::document* document) const {
    auto lock = lockPoppler();
    delete document;
}

void PopplerDeleter::operator()(poppler::page* page) const {
    auto lock = lockPoppler();
    delete page;
}

}  // namespace detail

namespace {

Error unreadable(const std::string& detail) {
    return Error(Error::Kind::unreadable, detail);
}
Error encrypted() {
    return Error(Error::Kind::encrypted, "The PDF is encrypted");
}

void openStructure(Document::State& state, const std::string& name) {
    state.qpdf = std::make_unique<QPDF>();
    state.qpdf->setSuppressWarnings(true);
    try {
        state.qpdf->processFile(name.c_str(), nullptr);
    } catch (const QPDFExc& error) {
        if (error.getErrorCode() == qpdf_e_password) throw encrypted();
        throw unreadable(error.what());
    } catch (const std::exception& error) {
        throw unreadable(error.what());
    }
    detail::guarded([&] {
        state.pages = QPDFPageDocumentHelper(*state.qpdf).getAllPages();
        for (std::size_t i = 0; i < state.pages.size(); ++i) {
            state.pageIndexes.emplace(state.pages[i].getObjectHandle().getObjGen(), i);
        }
    });
}

// Writes qpdf's output into a file, and stops once it passes a size: written object by object
// from what qpdf read, a repair of a file holds little more than the file's own bytes, unless
// objects found again after damage overlap and the same bytes come back many times over.
class CappedFileWriter final : public Pipeline {
public:
    CappedFileWriter(int descriptor, std::uint64_t cap)
        : Pipeline("Brimvaler repaired copy", nullptr), descriptor_(descriptor), cap_(cap) {}

    void write(unsigned char const* data, std::size_t length) override {
        if (failed) throw unreadable("The PDF could not be repaired");
        if (length > cap_ - written_) {
            failed = true;
            throw unreadable("The repaired PDF is larger than its file");
        }
        written_ += length;
        while (length > 0) {
            const ssize_t count = ::write(descriptor_, data, length);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                failed = true;
                throw unreadable("The repaired PDF could not be written");
            }
            data += count;
            length -= static_cast<std::size_t>(count);
        }
    }
    void finish() override {}

    // Set once a write failed or passed the cap; qpdf may swallow the exception itself.
    bool failed = false;

private:
    int descriptor_;
    std::uint64_t cap_;
    std::uint64_t written_ = 0;
};

// Whether qpdf had to repair the document to read it: every object is read (as the cost checks
// read them), and any warning means qpdf read past damage (a cross-reference table rebuilt, a
// stream's end found again, tokens skipped) where poppler, repairing on its own, may find
// another document.
bool readRepaired(QPDF& qpdf) {
    return detail::guarded([&] {
        (void)qpdf.getAllObjects();
        return qpdf.anyWarnings();
    });
}

// qpdf's reading written whole, streams as they are stored, into an anonymous memory file.
fs::UniqueFd writeRepaired(QPDF& qpdf, std::uint64_t originalBytes) {
    fs::UniqueFd copy(::memfd_create("brimvaler-repaired-pdf", MFD_CLOEXEC));
    if (!copy) throw unreadable("The repaired PDF could not be written");
    CappedFileWriter output(copy.get(), 2 * originalBytes + (std::uint64_t{1} << 20));
    detail::guarded([&] {
        QPDFWriter writer(qpdf);
        writer.setOutputPipeline(&output);
        writer.setDecodeLevel(qpdf_dl_none);
        writer.write();
    });
    if (output.failed) throw unreadable("The PDF could not be repaired");
    return copy;
}

void openText(Document::State& state, const std::string& name) {
    auto lock = detail::lockPoppler();
    poppler::document* loaded = nullptr;
    try {
        loaded = poppler::document::load_from_file(name);
    } catch (const std::exception& error) {
        throw unreadable(error.what());
    }
    if (!loaded) throw unreadable("The PDF could not be loaded");
    state.poppler.reset(loaded);
    if (state.poppler->is_locked()) throw encrypted();
    const int count = state.poppler->pages();
    state.popplerPageCount = count > 0 ? static_cast<std::size_t>(count) : 0;
    state.popplerPages.resize(state.popplerPageCount);
}

}  // namespace

poppler::page* Document::State::popplerPage(std::size_t index) const {
    if (index >= popplerPageCount) return nullptr;
    auto& slot = popplerPages[index];
    if (!slot) slot.reset(poppler->create_page(static_cast<int>(index)));
    return slot.get();
}

namespace {

std::string procName(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// Both libraries open the checked descriptor through its /proc entry, never a path again. Poppler
// reads a document qpdf had to repair as qpdf repaired it, so that it draws only what the checks
// on qpdf's reading counted.
Document::State& openBoth(Document::State& state) {
    const std::string name = procName(state.file.get());
    openStructure(state, name);
    if (!readRepaired(*state.qpdf)) {
        openText(state, name);
        return state;
    }
    struct stat status {};
    if (::fstat(state.file.get(), &status) != 0) throw unreadable("The PDF could not be read");
    state.repaired = writeRepaired(*state.qpdf, static_cast<std::uint64_t>(status.st_size));
    openText(state, procName(state.repaired.get()));
    return state;
}

}  // namespace

Document Document::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    try {
        state->file = fs::openRegularFile(path);
    } catch (const std::exception& error) {
        throw unreadable(error.what());
    }
    openBoth(*state);
    return Document(std::move(state));
}

Document Document::open(int descriptor) {
    auto state = std::make_unique<State>();
    state->file = fs::UniqueFd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    struct stat status {};
    if (!state->file || ::fstat(state->file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw unreadable("The PDF is not a regular file");
    openBoth(*state);
    return Document(std::move(state));
}

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::size_t Document::pageCount() const {
    return state_->pages.size();
}

bool Document::pageAvailable(std::size_t index) const {
    if (index >= state_->pages.size()) return false;
    auto lock = detail::lockPoppler();
    return detail::guarded([&] { return state_->popplerPage(index) != nullptr; });
}

}  // namespace platform::pdf
