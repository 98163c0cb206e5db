#pragma once

// The user's saved settings: an INI file in the user's config folder, read and written through
// typed accessors. Each key has its own change signal, sent when a write changes the stored value.

#include <QObject>
#include <QSettings>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace brimvaler {

class Settings final : public QObject {
    Q_OBJECT
public:
    // The file at path; made on the first write.
    explicit Settings(const QString& path, QObject* parent = nullptr);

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

signals:
    void compressionLevelChanged();
    void lifetimeSavedBytesChanged();
    void finderMenuHintDismissedChanged();
    void automaticallyDownloadUpdatesChanged();

private:
    // Only a stored true counts: any other text reads as the default.
    bool flag(const QString& key) const;
    // Writes and flushes; true when the stored value changed.
    bool write(const QString& key, const QVariant& value);

    mutable QSettings settings_;
};

}  // namespace brimvaler
