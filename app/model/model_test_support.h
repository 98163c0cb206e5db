#pragma once

// Shared by the window model's tests: a model over the scripted service with settings of its own,
// the log lines and reveals it made, a volume whose answers the test sets, and the event loop
// turned until a condition holds. Header-only, so the folder's library does not pick it up.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/compression_model.h"
#include "engine/files/file_collector.h"
#include "tests/app_support/compression_model_probe.h"
#include "tests/app_support/scripted_compression_service.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/test_support.h"

namespace brimvaler::model_testing {

using Path = std::filesystem::path;
using testing_support::ScriptedCompressionService;
using zorvane::CompressionError;
using zorvane::CompressionLevel;
using zorvane::CompressionOutcome;
using zorvane::ExportFormat;
using zorvane::FileCompressionProgress;
using Result = CompressionOutcome::Result;
using Stage = FileCompressionProgress::Stage;

using testing_support::waitFor;

// Delivers what other threads have posted to the GUI thread so far.
inline void deliverPosted() {
    QCoreApplication::sendPostedEvents();
}

inline CompressionModel::Collect realCollect() {
    return [](const std::vector<Path>& urls) {
        return zorvane::FileCollector::collect(urls, zorvane::FileCollector::Mode::compress);
    };
}

// A volume whose free space and cloud state the test sets; none reads as "cannot be read".
class FakeVolumeInfo final : public VolumeInfo {
public:
    std::optional<std::int64_t> capacity;
    std::optional<bool> ubiquitous;

    std::optional<std::int64_t> availableCapacityForImportantUsage(const Path&) const override {
        return capacity;
    }
    std::optional<bool> isUbiquitousItem(const Path&) const override { return ubiquitous; }
};

class ModelTest : public ::testing::Test {
protected:
    ~ModelTest() override { settle(); }

    // Lets held calls go and waits for every runner and scan, so nothing outlives the test.
    void settle() {
        service->finishAll();
        EXPECT_TRUE(waitFor([&] {
            return service->runningCount() == 0 &&
                   (!model || (!model->isWorking() && !model->isScanningAny()));
        })) << "work outlived the test";
    }

    CompressionModel& makeModel(CompressionModel::Collect collect = realCollect(),
                                CompressionModel::Neighbours neighbours = {}) {
        if (!neighbours.compressionLogger) {
            neighbours.compressionLogger = [this](std::string_view line) { logged.emplace_back(line); };
        }
        if (!neighbours.volumeInfo) neighbours.volumeInfo = volume;
        model = std::make_unique<CompressionModel>(
            service, std::move(collect), [this](const std::vector<Path>& urls) { revealed.push_back(urls); },
            settings, std::move(neighbours));
        return *model;
    }

    CompressionModelProbe probe() { return CompressionModelProbe(*model); }

    // A small file of the test's folder.
    Path file(const std::string& name) {
        const Path path = dir / name;
        testing_support::writeFile(path, "content");
        return path;
    }

    // The files the rows show, in order.
    std::vector<Path> shownFiles() const {
        std::vector<Path> files;
        for (const auto& row : model->rows()) files.push_back(row.url);
        return files;
    }

    testing_support::TempDir dir;
    std::shared_ptr<Settings> settings =
        std::make_shared<Settings>(QString::fromStdString((dir / "brimvaler.ini").string()));
    std::shared_ptr<ScriptedCompressionService> service = std::make_shared<ScriptedCompressionService>();
    std::shared_ptr<FakeVolumeInfo> volume = std::make_shared<FakeVolumeInfo>();
    std::vector<std::string> logged;
    std::vector<std::vector<Path>> revealed;
    std::unique_ptr<CompressionModel> model;
};

}  // namespace brimvaler::model_testing
