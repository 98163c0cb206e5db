#include "tests/support/pdf/pdf_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace testing_support::pdf {

namespace {

std::string number(double value) {
    std::array<char, 64> buffer;
    return std::string(buffer.data(), std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr);
}

}  // namespace

PDFBuilder::PDFBuilder() : qpdf_(std::make_unique<QPDF>()) {
    qpdf_->emptyPDF();
    font_ = object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
}

QPDFObjectHandle PDFBuilder::object(std::string_view syntax) {
    return qpdf_->makeIndirectObject(QPDFObjectHandle::parse(std::string(syntax)));
}

QPDFObjectHandle PDFBuilder::addPage(std::string_view content, std::string_view mediaBox) {
    auto page = object("<< /Type /Page >>");
    page.replaceKey("/MediaBox", QPDFObjectHandle::parse(std::string(mediaBox)));
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font_);
    auto resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(qpdf_.get(), std::string(content)));
    QPDFPageDocumentHelper(*qpdf_).addPage(page, false);
    return page;
}

std::string PDFBuilder::textContent(std::string_view text, double x, double y, double size) {
    return "BT /F1 " + number(size) + " Tf " + number(x) + " " + number(y) + " Td (" + std::string(text) +
           ") Tj ET\n";
}

void PDFBuilder::annotate(QPDFObjectHandle page, QPDFObjectHandle annotation) {
    if (!page.getKey("/Annots").isArray()) page.replaceKey("/Annots", QPDFObjectHandle::newArray());
    page.getKey("/Annots").appendItem(annotation);
}

void PDFBuilder::write(const std::filesystem::path& path) {
    QPDFWriter writer(*qpdf_, path.c_str());
    writer.setStaticID(true);
    writer.write();
}

ProgramResult runProgram(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ProgramResult result;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::system_error(spawned, std::generic_category(), arguments.front());
    }
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void encrypt(const std::filesystem::path& from, const std::filesystem::path& to,
             const std::string& userPassword, const std::string& ownerPassword) {
    const auto result = runProgram(
        {"qpdf", "--encrypt", userPassword, ownerPassword, "256", "--", from.string(), to.string()});
    if (result.status != 0) throw std::runtime_error("qpdf --encrypt failed");
}

}  // namespace testing_support::pdf
