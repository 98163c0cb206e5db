#pragma once

// The About window's C++ half: its texts, the two tables it lists (the kinds of files Brimvaler
// takes and the libraries this build links), the version and saved lines, and the licence texts
// read from the build's resources.

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/model/settings.h"

namespace brimvaler {

// A library the build links and the licence files it ships with.
struct Acknowledgement {
    QString name;
    QString license;  // one line
    QStringList files;
};

struct SupportedFormats {
    QString kind;
    QString formats;
};

class AboutTexts {
    Q_DECLARE_TR_FUNCTIONS(AboutTexts)
public:
    static QString windowTitle() { return tr("About Brimvaler"); }
    // "Version 1.2 (34)"; an empty part reads "?".
    static QString versionLine(const QString& shortVersion, const QString& buildNumber);
    // The running total, or none below one byte.
    static std::optional<QString> savedLine(std::int64_t bytes);
    static QString updates() { return tr("Updates"); }
    static QString supportedFormats() { return tr("Supported formats"); }
    static QString acknowledgements() { return tr("Acknowledgements"); }
    static QString jpegNotice() {
        return tr("This software is based in part on the work of the Independent JPEG Group.");
    }
    static QString missingFile(const QString& fileName) { return tr("%1 is missing from this build.").arg(fileName); }
};

// Made once, on first use, in the locale current then.
const std::vector<SupportedFormats>& supportedFormats();
// What this build links, in the build's order.
const std::vector<Acknowledgement>& acknowledgements();

// This build's version and build number, as the build was configured.
QString buildShortVersion();
QString buildNumber();

// The file's text from the folder of licence files, or none when it is missing, unreadable or
// not UTF-8. Read anew on every call.
std::optional<QString> licenseText(const QString& root, const QString& fileName);
// The texts an expanded row shows, one per file, the missing-file line in place of a text that
// cannot be read.
QStringList licenseTexts(const QString& root, const Acknowledgement& library);

class AboutViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(brimvaler::Settings* settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(QString resourceRoot READ resourceRoot WRITE setResourceRoot NOTIFY resourceRootChanged)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(bool showsSavedLine READ showsSavedLine NOTIFY savedChanged)
    Q_PROPERTY(QString savedLine READ savedLine NOTIFY savedChanged)
    Q_PROPERTY(QString updatesTitle READ updatesTitle CONSTANT)
    Q_PROPERTY(QString formatsTitle READ formatsTitle CONSTANT)
    Q_PROPERTY(QString acknowledgementsTitle READ acknowledgementsTitle CONSTANT)
    Q_PROPERTY(QString jpegNotice READ jpegNotice CONSTANT)
    // Each a map of kind and formats.
    Q_PROPERTY(QVariantList formats READ formats CONSTANT)
    // Each a map of name and license.
    Q_PROPERTY(QVariantList libraries READ libraries CONSTANT)

    Q_PROPERTY(int windowWidth MEMBER windowWidth CONSTANT)
    Q_PROPERTY(int windowHeight MEMBER windowHeight CONSTANT)
    Q_PROPERTY(double headerHeight MEMBER headerHeight CONSTANT)
    Q_PROPERTY(double fieldHeight MEMBER fieldHeight CONSTANT)
    Q_PROPERTY(double logoHeight MEMBER logoHeight CONSTANT)
    Q_PROPERTY(double headerSpacing MEMBER headerSpacing CONSTANT)
    Q_PROPERTY(int smallPixelSize MEMBER smallPixelSize CONSTANT)
    Q_PROPERTY(int headlinePixelSize MEMBER headlinePixelSize CONSTANT)
    Q_PROPERTY(int calloutPixelSize MEMBER calloutPixelSize CONSTANT)
    Q_PROPERTY(int bodyPixelSize MEMBER bodyPixelSize CONSTANT)
    Q_PROPERTY(int licensePixelSize MEMBER licensePixelSize CONSTANT)
    Q_PROPERTY(double mutedOpacity MEMBER mutedOpacity CONSTANT)
    Q_PROPERTY(double columnInset MEMBER columnInset CONSTANT)
    Q_PROPERTY(double columnSpacing MEMBER columnSpacing CONSTANT)
    Q_PROPERTY(double sectionGap MEMBER sectionGap CONSTANT)
    Q_PROPERTY(double gridColumnSpacing MEMBER gridColumnSpacing CONSTANT)
    Q_PROPERTY(double gridRowSpacing MEMBER gridRowSpacing CONSTANT)
    Q_PROPERTY(double rowLabelSpacing MEMBER rowLabelSpacing CONSTANT)
    Q_PROPERTY(double licenseSpacing MEMBER licenseSpacing CONSTANT)
    Q_PROPERTY(double licenseTopInset MEMBER licenseTopInset CONSTANT)
    Q_PROPERTY(double triangleSize MEMBER triangleSize CONSTANT)
    Q_PROPERTY(double selectionOpacity MEMBER selectionOpacity CONSTANT)
    Q_PROPERTY(QString licenseFontFamily READ licenseFontFamily CONSTANT)
public:
    static constexpr int windowWidth = 460;
    static constexpr int windowHeight = 540;
    static constexpr double headerHeight = 190;
    static constexpr double fieldHeight = 340;  // only its middle band shows
    static constexpr double logoHeight = 22;
    static constexpr double headerSpacing = 8;
    static constexpr int smallPixelSize = 11;
    static constexpr int headlinePixelSize = 13;  // bold
    static constexpr int calloutPixelSize = 12;
    static constexpr int bodyPixelSize = 13;
    static constexpr int licensePixelSize = 10;
    static constexpr double mutedOpacity = 0.55;
    static constexpr double columnInset = 20;
    static constexpr double columnSpacing = 14;
    static constexpr double sectionGap = 6;  // below the checkbox and the grid
    static constexpr double gridColumnSpacing = 12;
    static constexpr double gridRowSpacing = 4;
    static constexpr double rowLabelSpacing = 6;
    static constexpr double licenseSpacing = 12;
    static constexpr double licenseTopInset = 6;
    static constexpr double triangleSize = 10;
    static constexpr double selectionOpacity = 0.25;  // ink's, behind selected text

    // The desktop's monospaced family.
    static QString licenseFontFamily() { return QStringLiteral("monospace"); }

    // The licence files of this build's resources.
    static QString standardResourceRoot();

    explicit AboutViewState(QObject* parent = nullptr);

    Settings* settings() const { return settings_; }
    void setSettings(Settings* settings);
    QString resourceRoot() const { return resourceRoot_; }
    void setResourceRoot(const QString& root);

    QString versionLine() const { return AboutTexts::versionLine(buildShortVersion(), buildNumber()); }
    bool showsSavedLine() const { return AboutTexts::savedLine(savedBytes()).has_value(); }
    QString savedLine() const { return AboutTexts::savedLine(savedBytes()).value_or(QString()); }
    QString updatesTitle() const { return AboutTexts::updates(); }
    QString formatsTitle() const { return AboutTexts::supportedFormats(); }
    QString acknowledgementsTitle() const { return AboutTexts::acknowledgements(); }
    QString jpegNotice() const { return AboutTexts::jpegNotice(); }
    QVariantList formats() const;
    QVariantList libraries() const;

    // The texts of the library at this index, read now.
    Q_INVOKABLE QStringList licenseTexts(int library) const;

signals:
    void settingsChanged();
    void resourceRootChanged();
    void savedChanged();

private:
    std::int64_t savedBytes() const { return settings_ ? settings_->lifetimeSavedBytes() : 0; }

    QPointer<Settings> settings_;
    QMetaObject::Connection savedConnection_;
    QString resourceRoot_ = standardResourceRoot();
};

}  // namespace brimvaler
