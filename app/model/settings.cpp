#include "app/model/settings.h"

#include <QStandardPaths>

namespace brimvaler {

namespace {

const QString compressionLevelKey = QStringLiteral("compressionLevel");
const QString lifetimeSavedBytesKey = QStringLiteral("lifetimeSavedBytes");
const QString finderMenuHintDismissedKey = QStringLiteral("finderMenuHintDismissed");
const QString automaticallyDownloadUpdatesKey = QStringLiteral("automaticallyDownloadUpdates");

}  // namespace

Settings::Settings(const QString& path, QObject* parent)
    : QObject(parent), settings_(path, QSettings::IniFormat) {}

std::shared_ptr<Settings> Settings::standard() {
    static const std::shared_ptr<Settings> shared = std::make_shared<Settings>(standardPath());
    return shared;
}

QString Settings::standardPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/brimvaler/brimvaler.ini");
}

QString Settings::path() const {
    return settings_.fileName();
}

std::optional<QString> Settings::compressionLevel() const {
    const QVariant value = settings_.value(compressionLevelKey);
    if (!value.isValid()) return std::nullopt;
    return value.toString();
}

void Settings::setCompressionLevel(const QString& word) {
    if (write(compressionLevelKey, word)) emit compressionLevelChanged();
}

std::int64_t Settings::lifetimeSavedBytes() const {
    bool ok = false;
    const qlonglong bytes = settings_.value(lifetimeSavedBytesKey).toLongLong(&ok);
    return ok ? bytes : 0;
}

void Settings::setLifetimeSavedBytes(std::int64_t bytes) {
    if (write(lifetimeSavedBytesKey, QVariant::fromValue<qlonglong>(bytes))) emit lifetimeSavedBytesChanged();
}

bool Settings::flag(const QString& key) const {
    return settings_.value(key).toString() == QLatin1String("true");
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

bool Settings::write(const QString& key, const QVariant& value) {
    // Compared as text: the INI file gives every value back as a string.
    const QVariant before = settings_.value(key);
    const bool changed = !before.isValid() || before.toString() != value.toString();
    settings_.setValue(key, value);
    settings_.sync();
    return changed;
}

}  // namespace brimvaler
