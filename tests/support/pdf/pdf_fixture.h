#pragma once

// PDF documents made in memory with qpdf and written to a file, for tests and benchmarks.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::pdf {

class PDFBuilder {
public:
    // An empty document: a catalog and an empty page tree.
    PDFBuilder();

    QPDF& qpdf() { return *qpdf_; }
    QPDFObjectHandle root() { return qpdf_->getRoot(); }
    QPDFObjectHandle pageTree() { return qpdf_->getRoot().getKey("/Pages"); }

    // A new indirect object from PDF syntax without references ("<< /Type /Annot >>").
    QPDFObjectHandle object(std::string_view syntax);

    // Appends a page with the given media box whose content stream is `content` and whose
    // resources name Helvetica /F1. Returns the page object.
    QPDFObjectHandle addPage(std::string_view content, std::string_view mediaBox = "[0 0 612 792]");
    // A content stream that shows text in Helvetica at a point.
    static std::string textContent(std::string_view text, double x = 72, double y = 720, double size = 12);

    // Appends an annotation dictionary to a page's /Annots.
    void annotate(QPDFObjectHandle page, QPDFObjectHandle annotation);

    void write(const std::filesystem::path& path);

private:
    std::unique_ptr<QPDF> qpdf_;
    QPDFObjectHandle font_;
};

struct ProgramResult {
    int status = -1;  // the exit status, -1 when it did not exit normally
    std::string output;
};

// Runs a program found on PATH with the given arguments (no shell) and collects its standard
// output; standard error is discarded.
ProgramResult runProgram(const std::vector<std::string>& arguments);

// Encrypts with the qpdf command (AES-256); an empty user password opens without one.
void encrypt(const std::filesystem::path& from, const std::filesystem::path& to,
             const std::string& userPassword, const std::string& ownerPassword = "owner");

}  // namespace testing_support::pdf
