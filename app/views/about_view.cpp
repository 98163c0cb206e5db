/*
 * Supplies the About window's texts, its two tables and its licence texts. The tables are static
 * and built once on first use: supported formats from translated kind names, acknowledgements from
 * the build's generated list. Licence files are read anew on every request, and anything
 * unreadable becomes none. AboutViewState exposes all of this to QML and forwards the settings'
 * saved-total signal, so the saved line follows the stored total.
 */
#include "app/views/about_view.h"

#include <QFile>
#include <QStringDecoder>
#include <QVariantMap>

#include "about_build.h"
#include "app/views/byte_count_format.h"

namespace brimvaler {

QString AboutTexts::versionLine(const QString& shortVersion, const QString& buildNumber) {
    // An empty part becomes "?": ("1.2", "") gives "Version 1.2 (?)".
    const auto orUnknown = [](const QString& value) { return value.isEmpty() ? QStringLiteral("?") : value; };
    return tr("Version %1 (%2)").arg(orUnknown(shortVersion), orUnknown(buildNumber));
}

std::optional<QString> AboutTexts::savedLine(std::int64_t bytes) {
    // Zero and negative totals give no line; from one byte up, ByteCountFormat writes the size, as
    // in 1'500'000 becoming "1.5 MB saved so far".
    if (bytes < 1) return std::nullopt;
    return tr("%1 saved so far").arg(ByteCountFormat::format(bytes));
}

const std::vector<SupportedFormats>& supportedFormats() {
    // The kind names are translated once, at first use, while the format lists stay untranslated.
    static const std::vector<SupportedFormats> table{
        {AboutTexts::tr("Images"), QStringLiteral("JPEG, PNG, HEIC, WebP, GIF, TIFF, SVG")},
        {AboutTexts::tr("Video"), QStringLiteral("MP4, MOV, M4V, WebM")},
        {AboutTexts::tr("Documents"), QStringLiteral("PDF, DOCX, PPTX, XLSX, Pages, Keynote, Numbers")},
        {AboutTexts::tr("Audio"), QStringLiteral("M4A")},
    };
    return table;
}

const std::vector<Acknowledgement>& acknowledgements() {
    // Built once by the lambda; entries of a row's file list that are null are skipped, so each
    // row holds only real names.
    static const std::vector<Acknowledgement> table = [] {
        std::vector<Acknowledgement> rows;
        for (const BuildAcknowledgement& row : buildAcknowledgements) {
            Acknowledgement library{QString::fromUtf8(row.name), QString::fromUtf8(row.license), {}};
            for (const char* file : row.files) {
                if (file) library.files << QString::fromUtf8(file);
            }
            rows.push_back(std::move(library));
        }
        return rows;
    }();
    return table;
}

QString buildShortVersion() {
    return QStringLiteral(BRIMVALER_SHORT_VERSION);
}

QString buildNumber() {
    return QStringLiteral(BRIMVALER_BUILD_NUMBER);
}

std::optional<QString> licenseText(const QString& root, const QString& fileName) {
    // A name that reaches out of the folder is not one of ours.
    if (fileName.isEmpty() || fileName.contains(u'/') || fileName == QLatin1String("..")) return std::nullopt;
    QFile file(root + u'/' + fileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // A read that fails after a successful open still gives none instead of a partial text.
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    // Stateless decoding of the whole buffer at once; any invalid byte sets hasError, and the file
    // then counts as unreadable instead of showing replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QStringList licenseTexts(const QString& root, const Acknowledgement& library) {
    QStringList texts;
    // Keeps the library's file order, one entry per file; a name that cannot be read yields the
    // missing-file line in its place.
    for (const QString& file : library.files)
        texts << licenseText(root, file).value_or(AboutTexts::missingFile(file));
    return texts;
}

QString AboutViewState::standardResourceRoot() {
    return QStringLiteral(":/brimvaler/acknowledgements");
}

AboutViewState::AboutViewState(QObject* parent) : QObject(parent) {}

void AboutViewState::setSettings(Settings* settings) {
    if (settings == settings_) return;
    // The old settings' connection is dropped first, so a previous object's total can no longer
    // trigger savedChanged.
    disconnect(savedConnection_);
    settings_ = settings;
    // A null settings pointer is allowed; savedBytes then reads zero and the line hides.
    if (settings_)
        savedConnection_ =
            connect(settings_, &Settings::lifetimeSavedBytesChanged, this, &AboutViewState::savedChanged);
    emit settingsChanged();
    // Emitted unconditionally, because the new settings may hold a different total.
    emit savedChanged();
}

void AboutViewState::setResourceRoot(const QString& root) {
    if (root == resourceRoot_) return;
    resourceRoot_ = root;
    emit resourceRootChanged();
}

QVariantList AboutViewState::formats() const {
    QVariantList list;
    for (const SupportedFormats& row : supportedFormats())
        list << QVariantMap{{QStringLiteral("kind"), row.kind}, {QStringLiteral("formats"), row.formats}};
    return list;
}

QVariantList AboutViewState::libraries() const {
    QVariantList list;
    for (const Acknowledgement& row : acknowledgements())
        list << QVariantMap{{QStringLiteral("name"), row.name}, {QStringLiteral("license"), row.license}};
    return list;
}

QStringList AboutViewState::licenseTexts(int library) const {
    const auto& rows = acknowledgements();
    // An index outside the table gives an empty list instead of reading past the end.
    if (library < 0 || static_cast<std::size_t>(library) >= rows.size()) return {};
    return brimvaler::licenseTexts(resourceRoot_, rows[static_cast<std::size_t>(library)]);
}

}  // namespace brimvaler
