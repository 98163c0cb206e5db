// The window model's intake: when a drop is queued, listed or held back, the answers to a held-back
// drop, intakes finishing in any order, and the conversion targets of a convert-mode drop.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "app/model/model_test_support.h"
#include "engine/service/compression_service_test_support.h"
#include "tests/support/image_fixtures.h"

namespace brimvaler {
namespace {

using namespace model_testing;
using testing_support::Latch;

// A real PNG, which offers JPEG, HEIC and WebP; a JPEG's first bytes, which offer PNG too.
testing_support::Bytes realPNG() {
    using namespace testing_support;
    return pngFile({pngChunk("IHDR", pngHeader(1, 1, 8, 2)),
                    pngChunk("IDAT", pngImageData(Bytes(3, 0x80), 3)), pngChunk("IEND", {})});
}
testing_support::Bytes jpegStart() {
    return zorvane::service_testing::content("\xFF\xD8\xFF\xE0", 64);
}

class IntakeTest : public ModelTest {
protected:
    IntakeTest() { installed.emplace(environment); }
    // The environment stays installed until the work that may read it has ended.
    ~IntakeTest() override { settle(); }

    Path write(const Path& path, const testing_support::Bytes& bytes) {
        std::filesystem::create_directories(path.parent_path());
        testing_support::writeFile(path, bytes);
        return path;
    }
    // Placeholders with sizes that add up to bytes, left sparse.
    std::vector<Path> placeholders(const Path& folder, int count, std::int64_t bytes) {
        std::filesystem::create_directories(folder);
        std::vector<Path> made;
        for (int i = 0; i < count; ++i) {
            const Path path = folder / ("cloud" + std::to_string(100 + i) + ".jpg");
            testing_support::writeFile(path, "x");
            const std::int64_t size = bytes / count + (i == 0 ? bytes % count : 0);
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
            environment.markPlaceholder(path);
            made.push_back(path);
        }
        return made;
    }
    void intakeDone() {
        ASSERT_TRUE(waitFor([&] { return !model->isScanningAny(); }));
    }

    testing_support::FakeEnvironment environment;
    std::optional<platform::fs::ScopedEnvironment> installed;
};

TEST_F(IntakeTest, PlaceholdersAreAskedAboutWhenTheyWouldNotFitOrFoldersHoldMany) {
    constexpr std::int64_t unasked = 1'000'000'000;
    struct Case {
        const char* name;
        bool inFolder;
        int count;
        std::int64_t bytes;
        std::optional<std::int64_t> capacity;
        bool heldBack;
        std::optional<std::int64_t> freeBytes;
    };
    const Case cases[] = {
        {"20 placeholders of 1,000,000,000 bytes that fit", true, 20, unasked, 3 * unasked, false, {}},
        {"21 placeholders", true, 21, unasked, 3 * unasked, true, {}},
        {"1,000,000,001 bytes", true, 20, unasked + 1, 3 * unasked, true, {}},
        {"a capacity equal to the bytes", false, 3, 3000, 3000, false, {}},
        {"a capacity one byte short", false, 3, 3000, 2999, true, 2999},
        {"a folder's count over a capacity that cannot be read", true, 21, 21, {}, true, {}},
        {"loose placeholders over a capacity that cannot be read", false, 30, 2 * unasked, {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir drop;
        const Path folder = drop / "photos";
        const auto made = placeholders(folder, c.count, c.bytes);
        volume->capacity = c.capacity;
        makeModel();
        model->addFilesToCompress(c.inFolder ? std::vector<Path>{folder} : made);
        intakeDone();

        const auto& held = model->pendingDrop();
        ASSERT_EQ(held.has_value(), c.heldBack);
        if (held) {
            EXPECT_EQ(held->files, made);
            EXPECT_EQ(held->cloudFiles, made);
            EXPECT_EQ(held->cloudBytes, c.bytes);
            EXPECT_FALSE(held->inICloud);
            EXPECT_EQ(held->freeBytes, c.freeBytes);
            EXPECT_EQ(probe().batchCount(), 0u);
        } else {
            EXPECT_EQ(shownFiles(), made);
        }
        ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    }
}

TEST_F(IntakeTest, AFolderOfMoreThan200FilesIsAskedAboutAndLooseFilesNeverAre) {
    for (int count : {200, 201}) {
        SCOPED_TRACE(count);
        testing_support::TempDir drop;
        for (int i = 0; i < count; ++i) {
            write(drop / "many" / ("image" + std::to_string(1000 + i) + ".png"),
                  zorvane::service_testing::pngBytes(32));
        }
        makeModel();
        model->addFilesToCompress({drop / "many"});
        intakeDone();
        if (count == 200) {
            EXPECT_FALSE(model->pendingDrop());
            EXPECT_EQ(model->rows().size(), 200u);
        } else {
            ASSERT_TRUE(model->pendingDrop());
            const auto& held = *model->pendingDrop();
            EXPECT_EQ(held.files.size(), 201u);
            EXPECT_TRUE(held.cloudFiles.empty());
            EXPECT_EQ(held.cloudBytes, 0);
            EXPECT_TRUE(held.inICloud);
            EXPECT_FALSE(held.freeBytes);
        }
        ASSERT_TRUE(waitFor([&] { return !model->isWorking(); }));
    }

    // Loose items are kept whatever they are, even when they do not exist.
    std::vector<Path> loose;
    for (int i = 0; i < 500; ++i) loose.push_back(dir / ("missing" + std::to_string(i) + ".png"));
    makeModel();
    model->addFilesToCompress(loose);
    intakeDone();
    EXPECT_FALSE(model->pendingDrop());
    EXPECT_EQ(model->rows().size(), 500u);
}

TEST_F(IntakeTest, AcceptingAddsEveryFileAndSkippingOnlyTheLocalOnesInOrder) {
    const auto heldDrop = [&](const Path& folder) {
        std::vector<Path> files;
        for (int i = 0; i < 10; ++i) {
            const Path path = write(folder / ("file" + std::to_string(i) + ".jpg"), jpegStart());
            if (i % 3 == 0) environment.markPlaceholder(path);
            files.push_back(path);
        }
        volume->capacity = 1;  // four placeholders of 64 bytes do not fit
        model->addFilesToCompress(files);
        intakeDone();
        return files;
    };
    service->holdCalls();
    makeModel();
    const auto first = heldDrop(dir / "first");
    ASSERT_TRUE(model->pendingDrop());
    EXPECT_EQ(model->pendingDrop()->cloudFiles.size(), 4u);
    EXPECT_EQ(model->pendingDrop()->freeBytes, 1);
    model->acceptPendingDrop();
    EXPECT_FALSE(model->pendingDrop());
    EXPECT_EQ(shownFiles(), first);

    const auto second = heldDrop(dir / "second");
    model->skipCloudFiles();
    const std::vector<Path> local{second[1], second[2], second[4], second[5], second[7], second[8]};
    const auto shown = shownFiles();
    ASSERT_EQ(shown.size(), 16u);
    EXPECT_EQ(std::vector<Path>(shown.begin() + 10, shown.end()), local);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    EXPECT_EQ(probe().batchCount(), 2u);
}

TEST_F(IntakeTest, SkippingWhenEveryFileIsAPlaceholderAddsNothing) {
    makeModel();
    volume->capacity = 0;
    model->addFilesToCompress(placeholders(dir / "cloud", 3, 300));
    intakeDone();
    ASSERT_TRUE(model->pendingDrop());
    int foundNothingSignals = 0;
    QObject::connect(model.get(), &CompressionModel::foundNothingByModeChanged,
                     [&] { ++foundNothingSignals; });

    model->skipCloudFiles();
    EXPECT_FALSE(model->pendingDrop());
    EXPECT_EQ(probe().batchCount(), 0u);
    EXPECT_EQ(foundNothingSignals, 0);
    EXPECT_FALSE(model->foundNothingInCurrentMode());
}

TEST_F(IntakeTest, AHeldConvertDropKeepsItsTargetsUntilAnsweredAndALaterOneReplacesIt) {
    std::atomic<int> scans = 0;
    CompressionModel::Neighbours neighbours;
    neighbours.scanForConversion = [&](const std::vector<Path>& urls) {
        ++scans;
        return CompressionModel::scanForConversion(urls);
    };
    makeModel(realCollect(), neighbours);
    model->setMode(AppMode::convert);
    volume->capacity = 0;
    const auto drop = [&](const Path& folder) {
        const Path png = write(folder / "photo.png", realPNG());
        const Path cloud = write(folder / "cloud.heic", jpegStart());
        environment.markPlaceholder(cloud);
        model->addFilesToConvert({png, cloud});
        intakeDone();
        return std::vector<Path>{png, cloud};
    };

    drop(dir / "first");
    const auto earlier = model->pendingDrop();
    ASSERT_TRUE(earlier);
    const auto later = drop(dir / "later");
    ASSERT_TRUE(model->pendingDrop());
    EXPECT_NE(model->pendingDrop()->id, earlier->id);
    EXPECT_EQ(model->pendingDrop()->files, later);
    EXPECT_EQ(model->pendingDrop()->mode, AppMode::convert);
    const auto targets = probe().pendingTargets();
    EXPECT_EQ(targets.at(later[0]),
              (std::vector<ExportFormat>{ExportFormat::jpeg, ExportFormat::heic, ExportFormat::webp}));
    EXPECT_EQ(targets.at(later[1]),
              (std::vector<ExportFormat>{ExportFormat::jpeg, ExportFormat::png, ExportFormat::webp}));

    model->acceptPendingDrop();
    EXPECT_TRUE(probe().pendingTargets().empty());
    EXPECT_EQ(scans, 2) << "accepting scanned again";
    ASSERT_EQ(shownFiles(), later);
    for (const auto& row : model->rows()) EXPECT_TRUE(row.isAwaitingFormat);
    EXPECT_EQ(model->rows()[1].availableFormats, targets.at(later[1]));

    drop(dir / "dismissed");
    model->dismissPendingDrop();
    EXPECT_FALSE(model->pendingDrop());
    EXPECT_TRUE(probe().pendingTargets().empty());
    EXPECT_EQ(model->rows().size(), 2u);
    EXPECT_TRUE(probe().queue().empty());
}

TEST_F(IntakeTest, IntakesAreAdmittedInTheOrderTheirCollectionsFinish) {
    std::map<Path, Latch> latches;
    latches[Path("/one.jpg")];
    latches[Path("/two.jpg")];
    zorvane::service_testing::OpenOnExit open({&latches[Path("/one.jpg")], &latches[Path("/two.jpg")]});
    service->holdCalls();
    makeModel([&](const std::vector<Path>& urls) {
        latches.at(urls.front()).wait();
        return zorvane::DropContents{urls, 0, {}, 0};
    });

    model->addFilesToCompress({"/one.jpg"});
    model->addFilesToCompress({"/two.jpg"});
    EXPECT_TRUE(model->isScanning());
    latches.at("/two.jpg").open();
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 1; }));
    EXPECT_EQ(shownFiles(), std::vector<Path>{"/two.jpg"});
    EXPECT_TRUE(model->isScanning()) << "the first intake still scans";

    latches.at("/one.jpg").open();
    ASSERT_TRUE(waitFor([&] { return model->rows().size() == 2; }));
    EXPECT_EQ(shownFiles(), (std::vector<Path>{"/two.jpg", "/one.jpg"}));
    EXPECT_FALSE(model->isScanningAny());
}

TEST_F(IntakeTest, ScanFlagsFollowTheScansOfTheCurrentMode) {
    Latch latch;
    zorvane::service_testing::OpenOnExit open({&latch});
    CompressionModel::Neighbours neighbours;
    neighbours.scanForConversion = [&](const std::vector<Path>& urls) {
        latch.wait();
        return CompressionModel::ConversionScan{{urls, 0, {}, 0}, {}};
    };
    makeModel(realCollect(), neighbours);
    model->addFilesToConvert({"/a.png"});
    EXPECT_TRUE(model->isScanningAny());
    EXPECT_FALSE(model->isScanning()) << "the scan is of the other mode";
    model->setMode(AppMode::convert);
    EXPECT_TRUE(model->isScanning());

    latch.open();
    intakeDone();
    EXPECT_FALSE(model->isScanning());
    EXPECT_EQ(shownFiles(), std::vector<Path>{"/a.png"});
}

TEST_F(IntakeTest, FoundNothingIsSetOnlyForAFolderThatHeldNothingUsable) {
    makeModel();
    write(dir / "empty/notes.txt", testing_support::bytesOf("plain words"));
    model->addFilesToCompress({dir / "empty"});
    EXPECT_FALSE(model->foundNothingInCurrentMode());
    intakeDone();
    EXPECT_TRUE(model->foundNothingInCurrentMode());

    // A new intake clears it before anything is scanned.
    const Path target = write(dir / "a.png", zorvane::service_testing::pngBytes(32));
    std::filesystem::create_symlink(target, dir / "link.png");
    model->addFilesToCompress({dir / "link.png"});
    EXPECT_FALSE(model->foundNothingInCurrentMode());
    intakeDone();
    EXPECT_FALSE(model->foundNothingInCurrentMode()) << "links alone are no folder that held nothing";
    EXPECT_EQ(probe().batchCount(), 0u);
}

class ConversionTargetsTest : public IntakeTest {
protected:
    ConversionTargetsTest() {
        service->holdCalls();
        makeModel();
        model->setMode(AppMode::convert);
    }
    std::vector<QUuid> ids() const {
        std::vector<QUuid> shown;
        for (const auto& row : model->rows()) shown.push_back(row.id);
        return shown;
    }
};

TEST_F(ConversionTargetsTest, AFolderListsWhatItCanConvertAndALooseFileThatCannotIsUnsupported) {
    for (const char* name : {"a.png", "b.png", "c.png"}) write(dir / "drop" / name, realPNG());
    write(dir / "drop/notes.txt", testing_support::bytesOf("plain words"));
    model->addFilesToConvert({dir / "drop"});
    intakeDone();
    ASSERT_EQ(shownFiles(), (std::vector<Path>{dir / "drop/a.png", dir / "drop/b.png", dir / "drop/c.png"}));
    for (const auto& row : model->rows()) {
        EXPECT_TRUE(row.isAwaitingFormat);
        EXPECT_TRUE(row.isConverting);
        EXPECT_FALSE(row.outcome);
        EXPECT_EQ(row.availableFormats,
                  (std::vector<ExportFormat>{ExportFormat::jpeg, ExportFormat::heic, ExportFormat::webp}));
    }
    EXPECT_TRUE(probe().queue().empty()) << "nothing is queued before a target is picked";

    model->addFilesToConvert(
        {dir / "drop/notes.txt", write(dir / "README", testing_support::bytesOf("words"))});
    intakeDone();
    ASSERT_EQ(model->rows().size(), 5u);
    for (std::size_t i : {3u, 4u}) {
        const auto& row = model->rows()[i];
        EXPECT_FALSE(row.isAwaitingFormat);
        EXPECT_TRUE(row.availableFormats.empty());
        ASSERT_TRUE(row.outcome);
        EXPECT_EQ(row.outcome->result.kind(), Result::Case::unsupported);
    }
    EXPECT_EQ(model->rows()[3].outcome->result.detectedFormat(), std::optional<std::string>("txt"));
    EXPECT_EQ(model->rows()[4].outcome->result.detectedFormat(), std::nullopt);
}

TEST_F(ConversionTargetsTest, APickMakesOneJobOfTheSelectedRowsThatOfferTheFormatInListOrder) {
    const Path first = write(dir / "1.jpg", jpegStart());
    const Path png = write(dir / "2.png", realPNG());
    const Path second = write(dir / "3.jpg", jpegStart());
    model->addFilesToConvert({first, png});
    intakeDone();
    const Path other = write(dir / "4.png", realPNG());
    model->addFilesToConvert({second, other, write(dir / "5.jpg", jpegStart())});
    intakeDone();
    const auto rows = ids();
    ASSERT_EQ(rows.size(), 5u);

    model->pickFormat(rows[2], std::set<QUuid>(rows.begin(), rows.end()), ExportFormat::png);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 1; }));
    const auto call = service->calls()[0];
    EXPECT_EQ(call.urls, (std::vector<Path>{first, second, dir / "5.jpg"}));
    EXPECT_EQ(call.target, ExportFormat::png);
    EXPECT_TRUE(model->rows()[1].isAwaitingFormat);
    EXPECT_TRUE(model->rows()[3].isAwaitingFormat);
    EXPECT_EQ(probe().exportJobCount(), 1u);

    model->pickFormat(rows[2], std::set<QUuid>(rows.begin(), rows.end()), ExportFormat::png);
    EXPECT_EQ(probe().exportJobCount(), 1u);
    EXPECT_TRUE(probe().queue().empty());

    // A row outside the selection is picked alone.
    model->pickFormat(rows[1], {rows[0], rows[3]}, ExportFormat::webp);
    ASSERT_TRUE(waitFor([&] { return service->callCount() == 2; }));
    EXPECT_EQ(service->calls()[1].urls, std::vector<Path>{png});
    EXPECT_TRUE(model->rows()[3].isAwaitingFormat);
}

}  // namespace
}  // namespace brimvaler
