#pragma once

// Test fixtures of Office and iWork documents, made at test time: ZIP archives written by python3's
// zipfile, folder packages, property lists written by python3's plistlib, and document archives
// (.iwa) of the iWork archive codec.

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/formats/documents/archive_test_tools.h"
#include "engine/formats/documents/document_zip.h"
#include "engine/formats/documents/iwork_archive.h"
#include "platform/crypto/digest.h"
#include "tests/support/test_support.h"

namespace office_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Members = std::vector<std::pair<std::string, Bytes>>;

inline constexpr std::string_view kWordMain =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline constexpr std::string_view kSlidesMain =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
inline constexpr std::string_view kSheetMain =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
inline constexpr std::string_view kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

inline Bytes bytesOf(std::string_view text) {
    return testing_support::bytesOf(text);
}

inline const zorvane::DocumentZIP::Entry& entryNamed(const zorvane::DocumentZIP& zip, std::string_view name) {
    for (const auto& entry : zip.entries())
        if (entry.name == name) return entry;
    throw std::runtime_error("no member " + std::string(name));
}

// ZIP files written by python3's zipfile, all in one run (starting python3 is the slow part): each
// with its members in the given order, deflated or stored, and an archive comment.
class ZipWriter {
public:
    void add(const fs::path& file, const Members& members, bool deflated = true,
             std::string_view comment = "") {
        arguments_.insert(arguments_.end(), {file.string(), deflated ? "8" : "0", std::string(comment),
                                             std::to_string(members.size())});
        for (const auto& [name, data] : members) {
            const auto source = staging_ / std::to_string(count_++);
            testing_support::writeFile(source, data);
            arguments_.push_back(name);
            arguments_.push_back(source.string());
        }
    }

    void write() {
        archive_test::python(R"(
import sys, zipfile
args = sys.argv[1:]
while args:
    out, method, comment, count = args[0], int(args[1]), args[2], int(args[3])
    members, args = args[4:4 + 2 * count], args[4 + 2 * count:]
    with zipfile.ZipFile(out, 'w') as z:
        z.comment = comment.encode()
        for name, source in zip(members[0::2], members[1::2]):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            info.external_attr = 0o644 << 16
            z.writestr(info, open(source, 'rb').read())
)",
                             arguments_);
        arguments_.clear();
    }

private:
    testing_support::TempDir staging_;
    std::vector<std::string> arguments_;
    std::size_t count_ = 0;
};

inline void writeZip(const fs::path& file, const Members& members, bool deflated = true,
                     std::string_view comment = "") {
    ZipWriter writer;
    writer.add(file, members, deflated, comment);
    writer.write();
}

// Writes the members as files below folder, creating the folders on the way.
inline void writePackage(const fs::path& folder, const Members& members) {
    fs::create_directories(folder);
    for (const auto& [name, data] : members) {
        fs::create_directories((folder / name).parent_path());
        testing_support::writeFile(folder / name, data);
    }
}

// Writes each row's members into dir under the row's name: a folder package when the row says so,
// else a ZIP file (all of them in one python3 run).
template <class Rows>
void writeDocuments(const fs::path& dir, const Rows& rows) {
    ZipWriter zips;
    for (const auto& row : rows) {
        if (row.package) {
            writePackage(dir / row.name, row.members);
        } else {
            zips.add(dir / row.name, row.members);
        }
    }
    zips.write();
}

// Property lists from Python literals, binary or XML, written by plistlib in one python3 run; each
// is made once per test program.
inline std::map<std::pair<std::string, bool>, Bytes>& madePlists() {
    static std::map<std::pair<std::string, bool>, Bytes> made;
    return made;
}

inline void preparePlists(const std::vector<std::pair<std::string, bool>>& literals) {
    testing_support::TempDir dir;
    std::string script = "import plistlib, sys\n";
    std::vector<std::pair<std::string, bool>> missing;
    for (const auto& key : literals) {
        if (madePlists().contains(key) || std::find(missing.begin(), missing.end(), key) != missing.end())
            continue;
        script += "open(sys.argv[1] + '/" + std::to_string(missing.size()) +
                  "', 'wb').write(plistlib.dumps(" + key.first + ", fmt=plistlib." +
                  (key.second ? "FMT_BINARY" : "FMT_XML") + "))\n";
        missing.push_back(key);
    }
    if (missing.empty()) return;
    archive_test::python(script, {dir.path().string()});
    for (std::size_t i = 0; i < missing.size(); ++i)
        madePlists()[missing[i]] = testing_support::readFile(dir / std::to_string(i));
}

inline Bytes plist(std::string_view pythonLiteral, bool binary = true) {
    const auto key = std::pair(std::string(pythonLiteral), binary);
    preparePlists({key});
    return madePlists().at(key);
}

inline void appendVarint(Bytes& into, std::uint64_t value) {
    zorvane::IWorkArchive::appendVarint(value, into);
}

// A document archive whose first object's first message has the given type.
inline Bytes documentArchive(std::uint64_t type) {
    Bytes info{0x08};  // message info: field 1, the type
    appendVarint(info, type);
    info.insert(info.end(), {0x18, 0x02});  // field 3, a 2-byte payload
    Bytes header{0x08, 0x01, 0x12};         // identifier 1, then the message info
    appendVarint(header, info.size());
    header.insert(header.end(), info.begin(), info.end());
    Bytes stream;
    appendVarint(stream, header.size());
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), {0x08, 0x01});
    return zorvane::IWorkArchive::compress(stream);
}

// A length-delimited protocol-buffer field.
inline void appendField(Bytes& into, std::uint64_t number, std::span<const std::uint8_t> payload) {
    appendVarint(into, number << 3 | 2);
    appendVarint(into, payload.size());
    into.insert(into.end(), payload.begin(), payload.end());
}

// A package metadata archive ("Index/Metadata.iwa") whose one message lists each data file (named
// below "Data/") with the SHA-1 digest and size of its bytes.
inline Bytes metadataArchive(const Members& dataFiles) {
    Bytes message;
    for (const auto& [name, bytes] : dataFiles) {
        const auto digest = platform::crypto::Sha1::of(bytes);
        Bytes entry;
        appendField(entry, 2, digest);
        appendField(entry, 4, bytesOf(name));
        appendVarint(entry, 18 << 3);
        appendVarint(entry, bytes.size());
        appendField(message, 4, entry);
    }
    Bytes info{0x08};  // message info: the type, then the payload's length
    appendVarint(info, 11006);
    info.push_back(0x18);
    appendVarint(info, message.size());
    Bytes header{0x08, 0x01};
    appendField(header, 2, info);
    Bytes stream;
    appendVarint(stream, header.size());
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), message.begin(), message.end());
    return zorvane::IWorkArchive::compress(stream);
}

// The members of a minimal Office Open XML document whose main part has the given content type;
// more members after them.
inline Members openXML(std::string_view mainType = kWordMain, std::string_view mainPart = "word/document.xml",
                       Members more = {}, std::string_view extraTypes = "") {
    Members members{
        {"[Content_Types].xml",
         bytesOf(
             std::string(
                 R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                 R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                 R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                 R"(<Default Extension="xml" ContentType="application/xml"/>)"
                 R"(<Default Extension="png" ContentType="image/png"/>)"
                 R"(<Override PartName="/)") +
             std::string(mainPart) + R"(" ContentType=")" + std::string(mainType) + R"("/>)" +
             std::string(extraTypes) + "</Types>")},
        {"_rels/.rels",
         bytesOf(std::string(
                     R"(<?xml version="1.0" encoding="UTF-8"?>)"
                     R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                     R"(<Relationship Id="rId1" Type=")") +
                 std::string(kOfficeDocument) + R"(" Target=")" + std::string(mainPart) +
                 R"("/></Relationships>)")},
        {std::string(mainPart),
         bytesOf(R"(<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:body/></w:document>)")},
    };
    for (auto& member : more) members.push_back(std::move(member));
    return members;
}

// The members of a minimal iWork document whose document archive starts with the given type.
inline Members iWork(std::uint64_t type, Members more = {}, Bytes properties = {}) {
    Members members{
        {"Metadata/Properties.plist",
         properties.empty() ? plist("{'revision': 'x'}") : std::move(properties)},
        {"Metadata/DocumentIdentifier", bytesOf("6F1E0C6A-0000-4000-8000-000000000001")},
        {"Index/Document.iwa", documentArchive(type)},
    };
    for (auto& member : more) members.push_back(std::move(member));
    return members;
}

}  // namespace office_test
