#include "platform/pdf/pdf_document.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <qpdf/Constants.h>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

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

// Both libraries open the checked descriptor through its /proc entry, never a path again.
Document::State& openBoth(Document::State& state) {
    const std::string name = "/proc/self/fd/" + std::to_string(state.file.get());
    openStructure(state, name);
    openText(state, name);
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
