#pragma once

// The user's saved settings: an INI file in the user's config folder, read and written through
// typed accessors. Each key the views follow has its own change signal, sent when a write changes the
// stored value.
// The file is read once; a write takes effect at once for readers of this object and reaches the
// disk on a worker of its own, so a flush to a busy disk never holds up the interface (the total
// saved changes with every file). Letting go of the object finishes the writes.

#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/serial_queue.h"

namespace brimvaler {

class Settings final : public QObject {
    Q_OBJECT
public:
    // The file at path; made on the first write.
    explicit Settings(const QString& path, QObject* parent = nullptr);
    ~Settings() override;

    // The process's settings in the user's config folder, made on first use.
    static std::shared_ptr<Settings> standard();
    static QString standardPath();

    QString path() const;

    // "compressionLevel": the stored word as it stands, or none.
    std::optional<QString> compressionLevel() const;
    void setCompressionLevel(const QString& word);

    // "lifetimeSavedBytes", default 0.
    std::int64_t lifetimeSavedBytes() const;
    void setLifetimeSavedBytes(std::int64_t bytes);

    // "finderMenuHintDismissed", default false.
    bool finderMenuHintDismissed() const;
    void setFinderMenuHintDismissed(bool dismissed);

    // "automaticallyDownloadUpdates", default false: the updater's own setting.
    bool automaticallyDownloadUpdates() const;
    void setAutomaticallyDownloadUpdates(bool automatically);

    // "openPanelFolder": the folder the open panel showed when it last closed, or none.
    std::optional<QString> openPanelFolder() const;
    void setOpenPanelFolder(const QString& folder);

signals:
    void compressionLevelChanged();
    void lifetimeSavedBytesChanged();
    void finderMenuHintDismissedChanged();
    void automaticallyDownloadUpdatesChanged();

private:
    QVariant value(const QString& key) const;
    // Only a stored true counts: any other text reads as the default.
    bool flag(const QString& key) const;
    // Stores and queues the write; true when the stored value changed.
    bool write(const QString& key, const QVariant& value);
    // Writes what waits, in one flush; runs on the writer.
    void flush();

    QString path_;
    std::map<QString, QVariant> values_;
    std::mutex unwrittenLock_;
    std::map<QString, QVariant> unwritten_;
    bool flushQueued_ = false;
    // Last: it finishes its writes before the rest goes.
    std::unique_ptr<platform::SerialQueue> writer_;
};

}  // namespace brimvaler
