/*
 * Adapts the concrete CompressionModel to the ShellModel interface by forwarding each call and
 * read to it unchanged, and relays six of its change signals into the one changed signal.
 * onChangesCoalesced turns that signal into at most one queued read per burst. A shared flag marks
 * a read as pending, later changes are dropped while it is set, and the queued call clears it
 * before reading. The wrapped model is held by reference and must outlive the wrapper.
 */
#include "app/shell/shell_model.h"

#include <memory>

#include "app/model/compression_model.h"

namespace brimvaler {

QMetaObject::Connection onChangesCoalesced(ShellModel& model, QObject& receiver, std::function<void()> read) {
    // Held in a shared_ptr because the connection's lambda and every queued lambda must see the
    // same flag.
    auto scheduled = std::make_shared<bool>(false);
    return QObject::connect(&model, &ShellModel::changed, &receiver,
                            [scheduled, receiver = &receiver, read = std::move(read)] {
                                // Example: three changed emissions before the event loop runs; the
                                // first sets the flag and queues a read, the other two return
                                // here, and read runs once.
                                if (*scheduled) return;
                                *scheduled = true;
                                // Queued on the receiver, so read runs on the receiver's thread
                                // after the current emissions finish.
                                QMetaObject::invokeMethod(
                                    receiver,
                                    [scheduled, read] {
                                        *scheduled = false;
                                        read();
                                    },
                                    Qt::QueuedConnection);
                            });
}

CompressionShellModel::CompressionShellModel(CompressionModel& model, QObject* parent)
    : ShellModel(parent), model_(model) {
    // The batches, runners and queue live in the bookkeeping; the flags and the level have their
    // own signals.
    for (auto signal : {&CompressionModel::isWorkingChanged, &CompressionModel::isScanningAnyChanged,
                        &CompressionModel::isWorkingOnlyInConvertChanged, &CompressionModel::levelChanged,
                        &CompressionModel::rowsChanged, &CompressionModel::bookkeepingChanged}) {
        // A signal-to-signal connection, so any of these six model signals emits changed.
        connect(&model_, signal, this, &ShellModel::changed);
    }
}

void CompressionShellModel::setMode(AppMode mode) {
    model_.setMode(mode);
}

void CompressionShellModel::addFilesToCompress(const std::vector<Path>& urls) {
    model_.addFilesToCompress(urls);
}

void CompressionShellModel::exportFiles(const std::vector<Path>& urls, zorvane::ExportFormat format) {
    model_.exportFiles(urls, format);
}

void CompressionShellModel::stop(AppMode mode) {
    model_.stop(mode);
}

bool CompressionShellModel::isWorking() const {
    return model_.isWorking();
}

bool CompressionShellModel::isWorkingOnlyInConvert() const {
    return model_.isWorkingOnlyInConvert();
}

bool CompressionShellModel::isScanningAny() const {
    return model_.isScanningAny();
}

std::optional<double> CompressionShellModel::workProgress() const {
    return model_.workProgress();
}

int CompressionShellModel::compressedFileCount() const {
    return model_.compressedFileCount();
}

bool CompressionShellModel::isReverting() const {
    // Reports true whenever the model's reverting() collection is non-empty.
    return !model_.reverting().empty();
}

zorvane::CompressionLevel CompressionShellModel::level() const {
    return model_.level();
}

void CompressionShellModel::setLevel(zorvane::CompressionLevel level) {
    model_.setLevel(level);
}

}  // namespace brimvaler
