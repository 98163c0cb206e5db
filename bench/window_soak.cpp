// The real main window under load, as a user meets it: 1,000 pictures dropped on it at once, the
// engine compressing them with every core. Reports, as one JSON line per run:
//   - how long the drop itself holds the interface thread (ms);
//   - the event loop's latency during the first ten seconds after the drop (p95 and maximum, ms):
//     a 10 ms timer's lateness, which is what a stalled interface thread shows;
//   - the process's CPU while the finished window sits idle (per cent of one core);
//   - first, the CPU of the empty window with the pointer resting over it, after its first seconds,
//     and with the pointer away (per cent of one core): the backdrop draws while hovered;
//   - the resident memory at start, with the rows, and after Clear (MB).
// Runs under an X server: tests/support/with-xvfb build/bench/window_soak [runs] [idle seconds]
// (0 runs: the hovered case alone).
// Aims: no stall over 100 ms, idle under 2 % of a core, the hovered empty window under 5 % of a
// core, memory after Clear within 20 % of start.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/shell/brimvaler_app.h"
#include "app/shell/process_memory.h"
#include "app/views/appearance.h"

namespace {

using Clock = std::chrono::steady_clock;
using Path = std::filesystem::path;

// A field of /proc/self/status, as a number (kB for sizes).
double statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return 0;
}

// The machine's one-minute load: the latencies mean little without it on a shared machine.
double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

double residentMegabytes() {
    return statusField("VmRSS") / 1024.0;
}

// What the allocator has handed out and not had back: beside the resident size, it tells what is
// kept from what is only scattered.
double heapInUseMegabytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the event loop, sleeping while it has nothing to do, until the condition holds or the time
// is up; the condition is looked at every 20 ms.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void runFor(std::chrono::milliseconds time) {
    runUntil([] { return false; }, time);
}

// Small photographs of noise and shapes: every one is work for the PNG codec.
std::vector<Path> makePictures(const Path& folder, int count) {
    std::filesystem::create_directories(folder);
    std::mt19937 random(7);
    std::vector<Path> made;
    for (int i = 0; i < count; ++i) {
        QImage image(96, 64, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(static_cast<int>(random() % 360), 120, 200));
        QPainter painter(&image);
        for (int s = 0; s < 12; ++s) {
            painter.fillRect(static_cast<int>(random() % 90), static_cast<int>(random() % 60), 12, 8,
                             QColor::fromRgb(static_cast<QRgb>(random())));
        }
        painter.end();
        const Path path = folder / ("picture-" + std::to_string(i) + ".png");
        image.save(QString::fromStdString(path.string()), "PNG", 0);
        made.push_back(path);
    }
    return made;
}

void drop(QQuickWindow& window, const std::vector<Path>& files) {
    QMimeData data;
    QList<QUrl> urls;
    for (const Path& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    data.setUrls(urls);
    const QPoint at(window.width() / 2, window.height() / 2);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&window, &enter);
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&window, &move);
    QDropEvent dropped(QPointF(at), actions, &data, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&window, &dropped);
}

// Lateness of a 10 ms timer, in milliseconds, while it runs.
class LatencyProbe {
public:
    LatencyProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double gap = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            clock_.restart();
            samples_.push_back(std::max(0.0, gap - 10.0));
            if (samples_.back() >= maximum_) {
                maximum_ = samples_.back();
                worstEndedAt_ = static_cast<double>(since_.nsecsElapsed()) / 1e6;
            }
        });
    }
    void start() {
        samples_.clear();
        maximum_ = 0;
        worstEndedAt_ = 0;
        since_.start();
        clock_.start();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double percentile(double p) const {
        if (samples_.empty()) return 0;
        std::vector<double> sorted = samples_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1,
                               static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
    double maximum() const { return maximum_; }
    // When the worst stall began, in milliseconds after the start: where to look in a profile.
    double worstStartedAt() const { return std::max(0.0, worstEndedAt_ - maximum_ - 10.0); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    QElapsedTimer since_;
    double maximum_ = 0;
    double worstEndedAt_ = 0;
    std::vector<double> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

    // Nothing of the user's: a home of its own, where the originals' Trash goes too.
    char folderTemplate[] = "/tmp/brimvaler-soak-XXXXXX";
    const char* made = mkdtemp(folderTemplate);
    if (!made) return 1;
    const Path home(made);
    setenv("HOME", made, 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

    // As the program's own start does.
    brimvaler::keepLargeBuffersReturnable();
    QApplication application(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    brimvaler::Appearance::shared().setColorScheme(brimvaler::ColorScheme::dark);
    auto settings =
        std::make_shared<brimvaler::Settings>(QString::fromStdString((home / "soak.ini").string()));
    brimvaler::BrimvalerApp app(&brimvaler::BrimvalerApp::makeCompressionService, settings);
    app.launch({});
    QQuickWindow* window = app.mainWindow();
    if (!window || !runUntil([&] { return window->isExposed(); }, std::chrono::seconds(30))) return 1;
    runFor(std::chrono::seconds(3));
    const double atStart = residentMegabytes();
    const double heapAtStart = heapInUseMegabytes();

    // The pointer rests over the empty window: the real pointer, moved by the X server, so the
    // window sees what a user's hand gives it.
    const auto idleCpu = [&] {
        const double cpuBefore = cpuSeconds();
        const auto idleStart = Clock::now();
        runFor(std::chrono::seconds(idleSeconds));
        return (cpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - idleStart).count();
    };
    QCursor::setPos(window->mapToGlobal(QPoint(window->width() / 2, window->height() / 3)));
    runFor(std::chrono::seconds(1));
    QCursor::setPos(window->mapToGlobal(QPoint(window->width() / 2 + 7, window->height() / 3 + 5)));
    runFor(std::chrono::seconds(5));
    const double hoveredCore = idleCpu();
    QCursor::setPos(window->mapToGlobal(QPoint(window->width() + 200, window->height() + 200)));
    runFor(std::chrono::seconds(5));
    const double awayCore = idleCpu();
    std::printf("{\"case\": \"empty window\", \"hovered_idle_cpu_percent\": %.2f, "
                "\"pointer_away_idle_cpu_percent\": %.2f, \"load_average\": %.1f}\n",
                hoveredCore * 100, awayCore * 100, loadAverage());
    std::fflush(stdout);

    LatencyProbe probe;
    for (int run = 1; run <= runs; ++run) {
        const std::vector<Path> files = makePictures(home / ("run-" + std::to_string(run)), 1000);
        probe.start();
        QElapsedTimer dropping;
        dropping.start();
        drop(*window, files);
        const double dropMilliseconds = static_cast<double>(dropping.nsecsElapsed()) / 1e6;
        runFor(std::chrono::seconds(10));
        probe.stop();
        const double p95 = probe.percentile(0.95);
        const double worst = probe.maximum();
        const double worstAt = probe.worstStartedAt();
        const double load = loadAverage();
        const bool finished =
            runUntil([&] { return !app.model().isWorking() && !app.model().isScanningAny(); },
                     std::chrono::minutes(20));
        runFor(std::chrono::seconds(3));
        const double withRows = residentMegabytes();

        const double cpuBefore = cpuSeconds();
        const auto idleStart = Clock::now();
        runFor(std::chrono::seconds(idleSeconds));
        const double idleCore =
            (cpuSeconds() - cpuBefore) / std::chrono::duration<double>(Clock::now() - idleStart).count();

        const std::size_t rows = app.model().rows().size();
        app.model().clear();
        runFor(std::chrono::seconds(3));
        const double afterClear = residentMegabytes();
        std::printf(
            "{\"run\": %d, \"rows\": %zu, \"finished\": %s, \"drop_ms\": %.1f, \"latency_p95_ms\": %.1f, "
            "\"latency_max_ms\": %.1f, \"latency_max_at_ms\": %.0f, "
            "\"idle_cpu_percent\": %.2f, \"rss_start_mb\": %.1f, \"rss_rows_mb\": %.1f, "
            "\"rss_after_clear_mb\": %.1f, \"heap_start_mb\": %.1f, \"heap_after_clear_mb\": %.1f, "
            "\"threads_after_clear\": %.0f, \"load_average\": %.1f}\n",
            run, rows, finished ? "true" : "false", dropMilliseconds, p95, worst, worstAt, idleCore * 100,
            atStart, withRows, afterClear, heapAtStart, heapInUseMegabytes(), statusField("Threads"), load);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(home);
    return 0;
}
