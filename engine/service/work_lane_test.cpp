#include "engine/service/work_lane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/environment.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Bytes;
using testing_support::bytesOf;

Bytes ftyp(std::string_view brand) {
    Bytes box{0, 0, 0, 16, 'f', 't', 'y', 'p'};
    box.insert(box.end(), brand.begin(), brand.end());
    box.insert(box.end(), {0, 0, 2, 0});
    return box;
}

// An EBML header whose only element is the document type.
Bytes ebml(std::string_view docType) {
    Bytes header{0x1A,
                 0x45,
                 0xDF,
                 0xA3,
                 static_cast<std::uint8_t>(0x80 | (3 + docType.size())),
                 0x42,
                 0x82,
                 static_cast<std::uint8_t>(0x80 | docType.size())};
    header.insert(header.end(), docType.begin(), docType.end());
    return header;
}

const Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const Bytes pdf = bytesOf("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
const Bytes svg = bytesOf("<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n");

struct Case {
    std::string name;
    std::optional<Bytes> content;  // none: nothing on the disk
    bool placeholder;
    WorkLane expected;
};

TEST(WorkLane, LocalFilesByContentPlaceholdersByExtension) {
    const std::vector<Case> cases{
        {"clip.webm", ebml("webm"), false, WorkLane::webm},
        {"clip.mp4", ftyp("isom"), false, WorkLane::video},
        {"clip.mov", ftyp("qt  "), false, WorkLane::video},
        {"clip.m4v", ftyp("M4V "), false, WorkLane::video},
        {"song.m4a", ftyp("M4A "), false, WorkLane::audio},
        {"report.pdf", pdf, false, WorkLane::pdf},
        {"drawing.svg", svg, false, WorkLane::parallel},
        {"photo.png", png, false, WorkLane::parallel},
        {"misnamed.mp4", pdf, false, WorkLane::pdf},
        {"notes.txt", bytesOf("nothing to see here"), false, WorkLane::parallel},
        {"matroska.mkv", ebml("matroska"), false, WorkLane::parallel},
        {"missing.mov", std::nullopt, false, WorkLane::parallel},
        // Placeholders: the extension decides, whatever the content would say or whether it can be read.
        {"Clip.MOV", png, true, WorkLane::video},
        {"photo.heic", pdf, true, WorkLane::parallel},
        {"talk.webm", ftyp("isom"), true, WorkLane::webm},
        {"Report.PDF", std::nullopt, true, WorkLane::pdf},
        {"letter.docx", std::nullopt, true, WorkLane::office},
        {"slides.PPTX", std::nullopt, true, WorkLane::office},
        {"sheet.xlsx", std::nullopt, true, WorkLane::office},
        {"essay.pages", std::nullopt, true, WorkLane::office},
        {"deck.key", std::nullopt, true, WorkLane::office},
        {"budget.numbers", std::nullopt, true, WorkLane::office},
        {"movie.m4v", std::nullopt, true, WorkLane::video},
        {"trailer.mp4", pdf, true, WorkLane::video},
        {"voice.m4a", std::nullopt, true, WorkLane::audio},
        {"song.wav", ftyp("M4A "), true, WorkLane::parallel},
        {"README", pdf, true, WorkLane::parallel},
        {"archive.pdf.zip", pdf, true, WorkLane::parallel},
    };
    testing_support::TempDir dir;
    testing_support::FakeEnvironment environment;
    for (const auto& c : cases) {
        if (c.content) testing_support::writeFile(dir / c.name, *c.content);
        if (c.placeholder) environment.markPlaceholder(dir / c.name);
    }
    platform::fs::ScopedEnvironment scope(environment);
    for (const auto& c : cases) {
        EXPECT_EQ(WorkLane::forFile(dir / c.name), c.expected) << c.name;
    }
    EXPECT_EQ(environment.downloadsStarted(), 0);
}

TEST(WorkLane, AFolderThatIsNoDocumentPackageIsParallel) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir / "Holiday.pages");
    EXPECT_EQ(WorkLane::forFile(dir / "Holiday.pages"), WorkLane::parallel);
    EXPECT_EQ(WorkLane::forFile(dir.path()), WorkLane::parallel);
}

}  // namespace
}  // namespace zorvane
