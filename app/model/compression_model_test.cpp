// The window model's state: the saved level, the notification rule, the rows and the flags.

#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/compression_model.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/scripted_compression_service.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using zorvane::CompressionLevel;
using zorvane::CompressionOutcome;
using zorvane::FileCompressionProgress;
using Path = std::filesystem::path;

// Records every change signal of a model by name, in the order sent.
class SignalLog {
public:
    // Each connection uses context_ as its context object, so Qt drops the connections when the
    // log is destroyed.
    explicit SignalLog(CompressionModel& model) {
        const std::pair<void (CompressionModel::*)(), const char*> all[] = {
            {&CompressionModel::modeChanged, "mode"},
            {&CompressionModel::rowsChanged, "rows"},
            {&CompressionModel::isWorkingChanged, "isWorking"},
            {&CompressionModel::isWorkingInCompressChanged, "isWorkingInCompress"},
            {&CompressionModel::isWorkingInConvertChanged, "isWorkingInConvert"},
            {&CompressionModel::isScanningChanged, "isScanning"},
            {&CompressionModel::isScanningAnyChanged, "isScanningAny"},
            {&CompressionModel::foundNothingByModeChanged, "foundNothingByMode"},
            {&CompressionModel::revertFailureChanged, "revertFailure"},
            {&CompressionModel::pendingDropChanged, "pendingDrop"},
            {&CompressionModel::levelChanged, "level"},
            {&CompressionModel::isCurrentModeWorkingChanged, "isCurrentModeWorking"},
            {&CompressionModel::isWorkingOnlyInConvertChanged, "isWorkingOnlyInConvert"},
            {&CompressionModel::foundNothingInCurrentModeChanged, "foundNothingInCurrentMode"},
            {&CompressionModel::bookkeepingChanged, "bookkeeping"},
        };
        for (const auto& [signal, name] : all) {
            // Captures a copy of the name pointer. It points at a string literal, so it stays
            // valid.
            QObject::connect(&model, signal, &context_, [this, name = name] { sent.emplace_back(name); });
        }
    }

    std::vector<std::string> sent;

private:
    QObject context_;
};

// Gives -1 for a name never sent, so order checks can compare positions of signals.
std::ptrdiff_t indexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto at = std::find(names.begin(), names.end(), name);
    return at == names.end() ? -1 : at - names.begin();
}

class CompressionModelTest : public ::testing::Test {
protected:
    // A scripted service, null for the two middle arguments, and the fixture's settings.
    std::unique_ptr<CompressionModel> makeModel() {
        return std::make_unique<CompressionModel>(
            std::make_shared<testing_support::ScriptedCompressionService>(), nullptr, nullptr, settings);
    }
    // The file's bytes, or none when it does not exist.
    std::optional<QByteArray> settingsFile() const {
        QFile file(settings->path());
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return file.readAll();
    }

    testing_support::TempDir dir;
    std::shared_ptr<Settings> settings =
        std::make_shared<Settings>(QString::fromStdString((dir / "brimvaler.ini").string()));
};

// Only "hard" and "optimal" restore their own level. Other level names, a different case, an empty
// string and nothing saved all open at optimal.
TEST_F(CompressionModelTest, OpensAtTheSavedLevelOnlyWhenTheWindowOffersIt) {
    const std::pair<std::optional<QString>, CompressionLevel> cases[] = {
        {QStringLiteral("hard"), CompressionLevel::hard},
        {QStringLiteral("optimal"), CompressionLevel::optimal},
        {QStringLiteral("medium"), CompressionLevel::optimal},
        {QStringLiteral("light"), CompressionLevel::optimal},
        {QStringLiteral("lossless"), CompressionLevel::optimal},
        {QString(), CompressionLevel::optimal},
        {QStringLiteral("Hard"), CompressionLevel::optimal},
        {std::nullopt, CompressionLevel::optimal},
    };
    int made = 0;
    for (const auto& [saved, expected] : cases) {
        // Each case's settings in a folder of the test's own, which outlives them: settings save
        // when they go, and would make a folder gone before them again.
        const auto own = dir / std::to_string(++made);
        std::filesystem::create_directory(own);
        // Replaces the fixture's settings, so makeModel below reads this case's file.
        settings = std::make_shared<Settings>(QString::fromStdString((own / "brimvaler.ini").string()));
        if (saved) settings->setCompressionLevel(*saved);
        EXPECT_EQ(makeModel()->level(), expected) << (saved ? saved->toStdString() : "(nothing saved)");
    }
}

// A model made with nothing saved creates no settings file. With "lossless" saved, the model shows
// optimal but leaves the file as it was.
TEST_F(CompressionModelTest, MakingTheModelWritesNothing) {
    makeModel();
    EXPECT_FALSE(settingsFile()) << "a settings file was made";

    settings->setCompressionLevel(QStringLiteral("lossless"));
    const auto before = settingsFile();
    const auto model = makeModel();
    EXPECT_EQ(model->level(), CompressionLevel::optimal);
    EXPECT_EQ(settingsFile(), before);
}

TEST_F(CompressionModelTest, EveryAssignmentOfTheLevelIsSavedButOnlyAChangeIsSignalled) {
    settings->setCompressionLevel(QStringLiteral("lossless"));
    const auto model = makeModel();
    SignalLog log(*model);

    // The level is already optimal (saved "lossless" opens at optimal), so this writes "optimal"
    // but sends no signal.
    model->setLevel(CompressionLevel::optimal);
    EXPECT_EQ(settings->compressionLevel(), QStringLiteral("optimal"));
    EXPECT_TRUE(log.sent.empty());

    model->setLevel(CompressionLevel::hard);
    EXPECT_EQ(settings->compressionLevel(), QStringLiteral("hard"));
    EXPECT_EQ(log.sent, std::vector<std::string>{"level"});
}

TEST_F(CompressionModelTest, AssigningTheCurrentModeDoesNothing) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    probe.addBatch(AppMode::convert, {"/a.png"});
    probe.addScan(AppMode::convert);
    SignalLog log(*model);

    // Already in compress mode: no signal is sent, the convert batch stays hidden and its scan
    // does not show.
    model->setMode(AppMode::compress);
    EXPECT_TRUE(log.sent.empty());
    EXPECT_TRUE(model->rows().empty());
    EXPECT_FALSE(model->isScanning());
}

TEST_F(CompressionModelTest, ARealSwitchSendsTheScanFlagsAndRowsBeforeTheMode) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    probe.addBatch(AppMode::convert, {"/a.png"});
    probe.addScan(AppMode::convert);
    SignalLog log(*model);

    model->setMode(AppMode::convert);
    const auto mode = indexOf(log.sent, "mode");
    ASSERT_GE(mode, 0);
    EXPECT_EQ(std::count(log.sent.begin(), log.sent.end(), "mode"), 1);
    EXPECT_GE(indexOf(log.sent, "isScanning"), 0);
    EXPECT_LT(indexOf(log.sent, "isScanning"), mode);
    EXPECT_GE(indexOf(log.sent, "rows"), 0);
    EXPECT_LT(indexOf(log.sent, "rows"), mode);
    // A convert scan exists before and after the switch, so isScanningAny stays the same and must
    // not be signalled.
    EXPECT_EQ(indexOf(log.sent, "isScanningAny"), -1) << "a flag that did not change was signalled";
    EXPECT_GE(indexOf(log.sent, "isCurrentModeWorking"), 0);
    EXPECT_TRUE(model->isScanning());
}

// Rows come only from batches of the current mode, in the order the batches were added, and
// convert rows are flagged isConverting.
TEST_F(CompressionModelTest, RowsShowOnlyTheCurrentModeInBatchOrder) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    const auto first = probe.addBatch(AppMode::compress, {"/a.jpg", "/b.jpg"});
    const auto converting = probe.addBatch(AppMode::convert, {"/c.heic"});
    const auto second = probe.addBatch(AppMode::compress, {"/d.png"});

    const auto ids = [&] {
        std::vector<QUuid> shown;
        for (const auto& row : model->rows()) shown.push_back(row.id);
        return shown;
    };
    const std::vector<QUuid> compress{first[0], first[1], second[0]};
    EXPECT_EQ(ids(), compress);
    for (const auto& row : model->rows()) EXPECT_FALSE(row.isConverting);

    model->setMode(AppMode::convert);
    EXPECT_EQ(ids(), converting);
    EXPECT_TRUE(model->rows().front().isConverting);

    model->setMode(AppMode::compress);
    EXPECT_EQ(ids(), compress);
}

TEST_F(CompressionModelTest, AProgressFractionThatIsNotANumberEqualsNothing) {
    ResultRow row;
    row.id = QUuid::createUuid();
    row.url = "/a.png";
    row.progress = FileCompressionProgress{FileCompressionProgress::Stage::encoding, 0.5};
    ResultRow other = row;
    EXPECT_EQ(row, other);
    other.progress->fraction = 0.25;
    EXPECT_NE(row, other);

    // NaN never equals itself, so a row with a NaN fraction is unequal even to its own copy.
    row.progress->fraction = std::numeric_limits<double>::quiet_NaN();
    const ResultRow copy = row;
    EXPECT_NE(row, copy);
}

TEST_F(CompressionModelTest, ARebuildThatChangesNothingIsSilent) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    const auto ids = probe.addBatch(AppMode::compress, {"/a.jpg", "/b.jpg"});
    probe.setProgress(ids[0], FileCompressionProgress{FileCompressionProgress::Stage::encoding, 0.5});
    SignalLog log(*model);

    // Nothing changed, so the rebuild is silent. The next changed fraction sends rows exactly
    // once.
    probe.rebuildRows();
    EXPECT_TRUE(log.sent.empty());

    probe.setProgress(ids[0], FileCompressionProgress{FileCompressionProgress::Stage::encoding, 0.75});
    EXPECT_EQ(std::count(log.sent.begin(), log.sent.end(), "rows"), 1);
}

TEST_F(CompressionModelTest, ARowShowsTheDestinationOfAConversionAndProgressOnlyWhileWorking) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    const auto ids = probe.addBatch(AppMode::compress, {"/a.heic", "/b.png", "/c.tif", "/d.gif"});
    const FileCompressionProgress report{FileCompressionProgress::Stage::validating, 0.4};
    for (const auto& id : ids) probe.setProgress(id, report);
    // The converted row shows its destination a.jpg, and the compressed row its own path. Rows
    // with an outcome show no progress.
    probe.setOutcome(ids[0], CompressionOutcome::withResult(
                                 "/a.heic", CompressionOutcome::Result::converted("/a.jpg", 1200)));
    probe.setOutcome(ids[1],
                     CompressionOutcome::withResult("/b.png", CompressionOutcome::Result::compressed(10, 5)));
    // A row awaiting a format is not working and shows no progress, even with a report set.
    probe.setAwaitingFormat(ids[2], {zorvane::ExportFormat::jpeg, zorvane::ExportFormat::png});

    const auto& rows = model->rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].url, Path("/a.jpg"));
    EXPECT_EQ(rows[1].url, Path("/b.png"));
    EXPECT_EQ(rows[2].url, Path("/c.tif"));
    EXPECT_FALSE(rows[0].progress);
    EXPECT_FALSE(rows[1].progress);
    EXPECT_FALSE(rows[2].progress) << "a row that awaits a target shows no progress";
    EXPECT_EQ(rows[3].progress, report);
    EXPECT_FALSE(rows[2].isWorking());
    EXPECT_TRUE(rows[3].isWorking());
    EXPECT_EQ(rows[2].availableFormats.size(), 2u);
}

TEST_F(CompressionModelTest, ASuggestedConversionCountsAsCompressWork) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    SignalLog log(*model);
    // A suggested conversion counts as compress work only, which makes compress the current mode's
    // working state.
    probe.addConversionTask();
    EXPECT_TRUE(model->isWorkingInCompress());
    EXPECT_TRUE(model->isWorking());
    EXPECT_FALSE(model->isWorkingInConvert());
    EXPECT_FALSE(model->isWorkingOnlyInConvert());
    EXPECT_TRUE(model->isCurrentModeWorking());
    EXPECT_GE(indexOf(log.sent, "isCurrentModeWorking"), 0);
}

TEST_F(CompressionModelTest, AnEqualPendingDropIsSilentAndANewOneIsNot) {
    const auto model = makeModel();
    CompressionModelProbe probe(*model);
    CompressionModel::PendingDrop drop;
    drop.id = QUuid::createUuid();
    drop.files = {"/a.png"};
    probe.setPendingDrop(drop);
    SignalLog log(*model);

    // The same drop sends nothing. A new id alone is enough to send pendingDrop once.
    probe.setPendingDrop(drop);
    EXPECT_TRUE(log.sent.empty());
    drop.id = QUuid::createUuid();
    probe.setPendingDrop(drop);
    EXPECT_EQ(log.sent, std::vector<std::string>{"pendingDrop"});
}

}  // namespace
}  // namespace brimvaler
