#include "app/model/settings.h"

#include <QSettings>
#include <QStandardPaths>

#include <utility>

namespace brimvaler {

namespace {

const QString compressionLevelKey = QStringLiteral("compressionLevel");
const QString lifetimeSavedBytesKey = QStringLiteral("lifetimeSavedBytes");
const QString finderMenuHintDismissedKey = QStringLiteral("finderMenuHintDismissed");
const QString automaticallyDownloadUpdatesKey = QStringLiteral("automaticallyDownloadUpdates");
const QString openPanelFolderKey = QStringLiteral("openPanelFolder");

}  // namespace

Settings::Settings(const QString& path, QObject* parent) : QObject(parent) {
    const QSettings file(path, QSettings::IniFormat);
    path_ = file.fileName();
    for (const QString& key : {compressionLevelKey, lifetimeSavedBytesKey, finderMenuHintDismissedKey,
                               automaticallyDownloadUpdatesKey, openPanelFolderKey}) {
        const QVariant stored = file.value(key);
        if (stored.isValid()) values_[key] = stored;
    }
    writer_ = std::make_unique<platform::SerialQueue>("com.brimvaler.settings");
}

Settings::~Settings() {
    writer_.reset();
}

std::shared_ptr<Settings> Settings::standard() {
    static const std::shared_ptr<Settings> shared = std::make_shared<Settings>(standardPath());
    return shared;
}

QString Settings::standardPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/brimvaler/brimvaler.ini");
}

QString Settings::path() const {
    return path_;
}

QVariant Settings::value(const QString& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? QVariant() : found->second;
}

std::optional<QString> Settings::compressionLevel() const {
    const QVariant stored = value(compressionLevelKey);
    if (!stored.isValid()) return std::nullopt;
    return stored.toString();
}

void Settings::setCompressionLevel(const QString& word) {
    if (write(compressionLevelKey, word)) emit compressionLevelChanged();
}

std::int64_t Settings::lifetimeSavedBytes() const {
    bool ok = false;
    const qlonglong bytes = value(lifetimeSavedBytesKey).toLongLong(&ok);
    return ok ? bytes : 0;
}

void Settings::setLifetimeSavedBytes(std::int64_t bytes) {
    if (write(lifetimeSavedBytesKey, QVariant::fromValue<qlonglong>(bytes))) emit lifetimeSavedBytesChanged();
}

bool Settings::flag(const QString& key) const {
    return value(key).toString() == QLatin1String("true");
}

bool Settings::finderMenuHintDismissed() const {
    return flag(finderMenuHintDismissedKey);
}

void Settings::setFinderMenuHintDismissed(bool dismissed) {
    if (write(finderMenuHintDismissedKey, dismissed)) emit finderMenuHintDismissedChanged();
}

bool Settings::automaticallyDownloadUpdates() const {
    return flag(automaticallyDownloadUpdatesKey);
}

void Settings::setAutomaticallyDownloadUpdates(bool automatically) {
    if (write(automaticallyDownloadUpdatesKey, automatically)) emit automaticallyDownloadUpdatesChanged();
}

std::optional<QString> Settings::openPanelFolder() const {
    const QVariant stored = value(openPanelFolderKey);
    if (!stored.isValid()) return std::nullopt;
    return stored.toString();
}

void Settings::setOpenPanelFolder(const QString& folder) {
    write(openPanelFolderKey, folder);
}

bool Settings::write(const QString& key, const QVariant& value) {
    // Compared as text: the INI file gives every value back as a string.
    const QVariant before = this->value(key);
    const bool changed = !before.isValid() || before.toString() != value.toString();
    values_[key] = value;
    std::lock_guard lock(unwrittenLock_);
    unwritten_[key] = value;
    if (!std::exchange(flushQueued_, true)) writer_->submit([this] { flush(); });
    return changed;
}

void Settings::flush() {
    std::map<QString, QVariant> values;
    {
        std::lock_guard lock(unwrittenLock_);
        values.swap(unwritten_);
        flushQueued_ = false;
    }
    QSettings file(path_, QSettings::IniFormat);
    for (const auto& [key, value] : values) file.setValue(key, value);
    file.sync();
}

}  // namespace brimvaler
