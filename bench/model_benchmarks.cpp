// One progress report applied to a window model of 10,000 rows: the report's trip to the GUI
// thread, the rows' rebuild and comparison, the lifetime total's pass, and the list model's diff.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/model/compression_model.h"
#include "app/views/result_rows_model.h"

namespace {

using brimvaler::CompressionModel;
using Path = std::filesystem::path;

// A service whose one call stays running, so its progress handler can be fed.
class HeldService final : public brimvaler::CompressionServicing {
public:
    std::vector<zorvane::CompressionOutcome> compressWithProgress(const std::vector<Path>& urls,
                                                                  zorvane::CompressionLevel,
                                                                  zorvane::CompressionEffort, bool,
                                                                  ProgressCallback onProgress,
                                                                  OutcomeCallback) override {
        std::unique_lock lock(mutex_);
        onProgress_ = std::move(onProgress);
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        std::vector<zorvane::CompressionOutcome> outcomes;
        for (const Path& url : urls) outcomes.push_back(zorvane::CompressionOutcome::cancelledOutcome(url));
        return outcomes;
    }
    std::vector<zorvane::CompressionOutcome> convert(const std::vector<Path>& urls, zorvane::ExportFormat,
                                                     ProgressCallback onProgress,
                                                     OutcomeCallback onOutcome) override {
        return compressWithProgress(urls, {}, {}, false, std::move(onProgress), std::move(onOutcome));
    }
    void stop(const Path&) override {}

    ProgressCallback progress() {
        std::lock_guard lock(mutex_);
        return onProgress_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    ProgressCallback onProgress_;
    bool released_ = false;
};

void ProgressReportOnTenThousandRows(benchmark::State& state) {
    // The GUI thread's event loop, for the reports' trip to it.
    static int argc = 1;
    static char name[] = "model_benchmarks";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    QTemporaryDir config;
    auto service = std::make_shared<HeldService>();
    auto settings = std::make_shared<brimvaler::Settings>(config.filePath(QStringLiteral("brimvaler.ini")));
    CompressionModel model(
        service,
        [](const std::vector<Path>& urls) {
            return zorvane::DropContents{urls, 0, {}, 0};
        },
        nullptr, settings);
    brimvaler::ResultRowsModel list;
    list.follow(&model);

    std::vector<Path> files;
    for (int i = 0; i < 10'000; ++i) files.push_back("/photos/image" + std::to_string(i) + ".jpg");
    model.addFilesToCompress(files);
    while (!service->progress()) QCoreApplication::processEvents();
    const auto report = service->progress();

    double fraction = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        fraction += 1e-6;
        report(files[next], {zorvane::FileCompressionProgress::Stage::encoding, fraction});
        next = (next + 1) % files.size();
        QCoreApplication::sendPostedEvents();
    }
    benchmark::DoNotOptimize(list.rowCount());
    service->release();
    while (model.isWorking()) QCoreApplication::processEvents();
}
BENCHMARK(ProgressReportOnTenThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
