#include "app/views/file_picker.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMetaObject>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QTreeView>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/model/settings.h"
#include "app/views/file_drop_delegate.h"
#include "app/views/palette.h"

namespace brimvaler {

namespace {

QColor blend(QColor over, QColor under, double amount) {
    const auto mix = [amount](double a, double b) { return a * amount + b * (1 - amount); };
    return QColor::fromRgbF(static_cast<float>(mix(over.redF(), under.redF())),
                            static_cast<float>(mix(over.greenF(), under.greenF())),
                            static_cast<float>(mix(over.blueF(), under.blueF())));
}

}  // namespace

QPalette FilePicker::panelPalette(ColorScheme scheme) {
    const QColor ink = inkColor(scheme);
    const QColor paper = paperColor(scheme);
    const QColor surface = surfaceColor(scheme);
    QPalette palette;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, paper);
        palette.setColor(group, QPalette::WindowText, ink);
        palette.setColor(group, QPalette::Base, surface);
        palette.setColor(group, QPalette::AlternateBase, blend(ink, surface, 0.04));
        palette.setColor(group, QPalette::Text, ink);
        palette.setColor(group, QPalette::Button, surface);
        palette.setColor(group, QPalette::ButtonText, ink);
        palette.setColor(group, QPalette::Highlight, blend(ink, surface, 0.22));
        palette.setColor(group, QPalette::HighlightedText, ink);
        palette.setColor(group, QPalette::ToolTipBase, surface);
        palette.setColor(group, QPalette::ToolTipText, ink);
        palette.setColor(group, QPalette::PlaceholderText, blend(ink, surface, 0.5));
        palette.setColor(group, QPalette::Light, blend(ink, surface, 0.12));
        palette.setColor(group, QPalette::Midlight, blend(ink, surface, 0.18));
        palette.setColor(group, QPalette::Mid, blend(ink, surface, 0.3));
        palette.setColor(group, QPalette::Dark, blend(ink, paper, 0.4));
        palette.setColor(group, QPalette::Shadow, blend(ink, paper, 0.6));
    }
    const QColor faint = blend(ink, surface, 0.4);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText}) {
        palette.setColor(QPalette::Disabled, role, faint);
    }
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
        palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
    }
    return palette;
}

namespace {

// A file dialog that chooses folders only through its prompt button: that button takes what is
// selected in the list, folders as well as files (the plain one would open a selected folder
// instead). Every other way to confirm (Enter in the name field or under its completion, Enter in
// the list, a double click) picks files only; a folder reached that way is opened in the panel.
class OpenPanel final : public QFileDialog {
public:
    OpenPanel() {
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::ExistingFiles);
        setWindowModality(Qt::NonModal);
        showMessageOnTop();
        // Wide enough for the sizes and kinds of the files to show whole.
        resize(760, 480);
        if (auto* details = findChild<QTreeView*>(QStringLiteral("treeView"))) {
            QHeaderView* header = details->header();
            header->setStretchLastSection(false);
            header->setSectionResizeMode(QHeaderView::ResizeToContents);
            header->setSectionResizeMode(0, QHeaderView::Stretch);
        }
        setMessageAndPrompt(false);
        setDirectory(FilePicker::startFolder(Settings::standard()->openPanelFolder()));
        followSidebar();
        followColourScheme();
        connect(&Palette::shared(), &Palette::changed, this, [this] { followColourScheme(); });
        // The prompt button is the one explicit choice; the dialog's own accept is what every
        // other route reaches.
        if (auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
            disconnect(buttons, &QDialogButtonBox::accepted, this, nullptr);
            connect(buttons, &QDialogButtonBox::accepted, this, [this] { chooseSelection(); });
        }
        // Enter in the name field is ours to follow, and so is Enter under its completion list:
        // left to the completer, the folder it opens would reset the list's model while the
        // completer still works on the key with an index into it. Filters installed later run
        // first, so ours on the list comes before the completer's.
        fileNameEdit_ = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (fileNameEdit_) {
            fileNameEdit_->installEventFilter(this);
            if (QCompleter* completer = fileNameEdit_->completer()) {
                completionList_ = completer->popup();
                completionList_->installEventFilter(this);
            }
            // The dialog renames its button as the field changes; after it, the request's word again.
            connect(fileNameEdit_, &QLineEdit::textChanged, this, [this] { keepPrompt(); });
        }
        // The plain dialog names its button "Open" while a folder is selected; here that button
        // picks the folder, so it keeps the request's word.
        if (auto* view = findChild<QListView*>(QStringLiteral("listView")); view && view->selectionModel()) {
            connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                    [this] { keepPrompt(); });
        }
        connect(this, &QFileDialog::currentChanged, this, [this] { keepPrompt(); });
        connect(this, &QFileDialog::directoryEntered, this, [this] { keepPrompt(); });
        connect(this, &QDialog::finished, this, [this](int result) { end(result); });
    }

    void setMessageAndPrompt(bool isConvert) {
        setWindowTitle(FilePicker::message(isConvert));
        message_->setText(FilePicker::message(isConvert));
        prompt_ = FilePicker::prompt(isConvert);
        keepPrompt();
    }

    void begin(FilePicker::OnPick onPick) {
        onPick_ = std::move(onPick);
        chosen_.clear();
        // Nothing of the last request is chosen again by an Enter: the field and the list start empty.
        if (fileNameEdit_) fileNameEdit_->clear();
        for (QAbstractItemView* view : findChildren<QAbstractItemView*>()) {
            if (view->objectName() == QLatin1String("listView") ||
                view->objectName() == QLatin1String("treeView"))
                view->clearSelection();
        }
        show();
        raise();
        activateWindow();
        if (fileNameEdit_) fileNameEdit_->setFocus();
    }

    // Reached by Enter under the completion list, by Enter or a double click on a file in the
    // list, and by anything else of the dialog's that confirms: files only.
    void accept() override {
        if (isVisible()) followEnter();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((watched == fileNameEdit_ || (completionList_ && watched == completionList_)) &&
            event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                closeCompletion();
                followEnter();
                keepPrompt();
                return true;
            }
        }
        return QFileDialog::eventFilter(watched, event);
    }

    // An Enter that a part of the panel let through never presses the prompt button for it.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        QFileDialog::keyPressEvent(event);
    }

    void showEvent(QShowEvent* event) override {
        QFileDialog::showEvent(event);
        fitSidebar();
    }

    void hideEvent(QHideEvent* event) override {
        // The completion list is a window of its own: left open, it would take the next click.
        closeCompletion();
        QFileDialog::hideEvent(event);
    }

private:
    void followColourScheme() { setPalette(FilePicker::panelPalette(Appearance::shared().colorScheme())); }

    // The places at the left (the home folder, the computer, bookmarks) show their names whole: the
    // dialog's own narrow column cut them. A name longer than a third of the panel is shortened in
    // the middle instead of being scrolled to.
    void followSidebar() {
        sidebar_ = findChild<QListView*>(QStringLiteral("sidebar"));
        splitter_ = findChild<QSplitter*>(QStringLiteral("splitter"));
        if (!sidebar_ || !splitter_ || splitter_->indexOf(sidebar_) != 0 || splitter_->count() != 2) {
            sidebar_ = nullptr;
            return;
        }
        sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        sidebar_->setTextElideMode(Qt::ElideMiddle);
        // A wider panel gives its room to the list of files.
        splitter_->setStretchFactor(0, 0);
        splitter_->setStretchFactor(1, 1);
        if (QAbstractItemModel* places = sidebar_->model()) {
            for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
                connect(places, signal, this, [this] { fitSidebar(); });
            connect(places, &QAbstractItemModel::dataChanged, this, [this] { fitSidebar(); });
            connect(places, &QAbstractItemModel::modelReset, this, [this] { fitSidebar(); });
        }
    }

    void fitSidebar() {
        if (!sidebar_ || !isVisible()) return;
        const QList<int> sizes = splitter_->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        if (total <= 0) return;
        // A character's room past the longest name, so that it does not run into the divider.
        int wanted = sidebar_->sizeHintForColumn(0) + 2 * (sidebar_->frameWidth() + sidebar_->spacing()) +
                     sidebar_->fontMetrics().averageCharWidth();
        if (sidebar_->verticalScrollBar()->isVisible()) wanted += sidebar_->verticalScrollBar()->width();
        const int side = std::min(wanted, std::max(total / 3, 1));
        if (side != sizes.value(0)) splitter_->setSizes({side, total - side});
    }

    void closeCompletion() {
        if (!fileNameEdit_) return;
        if (QCompleter* completer = fileNameEdit_->completer(); completer && completer->popup())
            completer->popup()->hide();
    }

    // The names in the field: one as typed, or several as the dialog quotes them.
    QStringList typedNames() const {
        if (!fileNameEdit_) return {};
        const QString text = fileNameEdit_->text().trimmed();
        if (text.isEmpty()) return {};
        if (!text.startsWith(QLatin1Char('"'))) return {text};
        QStringList names;
        const QStringList parts = text.split(QLatin1Char('"'));
        // Quoted names sit at the odd places between the quotes.
        for (qsizetype i = 1; i < parts.size(); i += 2) {
            if (!parts[i].isEmpty()) names.append(parts[i]);
        }
        return names;
    }

    QFileInfo resolve(QString name) const {
        if (name == QLatin1String("~") || name.startsWith(QLatin1String("~/")))
            name = QDir::homePath() + name.mid(1);
        return QFileInfo(QDir(directory().absolutePath()), name);
    }

    // Enter: one folder typed (or "..") opens in the panel; typed files that all exist are picked;
    // with nothing typed, files selected in the list are picked and one selected folder opens. A
    // name that names nothing stays in the field to be mended. No folder is ever picked here.
    void followEnter() {
        const QStringList names = typedNames();
        if (!names.isEmpty()) {
            std::vector<QFileInfo> targets;
            for (const QString& name : names) targets.push_back(resolve(name));
            if (targets.size() == 1 && targets[0].isDir()) {
                open(targets[0]);
                return;
            }
            QList<QUrl> files;
            for (const QFileInfo& target : targets) {
                if (!target.isFile()) return;
                files.append(QUrl::fromLocalFile(QDir::cleanPath(target.absoluteFilePath())));
            }
            finish(files);
            return;
        }
        const QList<QUrl> selected = selectedUrls();
        if (selected.isEmpty()) return;
        QList<QUrl> files;
        for (const QUrl& url : selected) {
            const QFileInfo item(url.toLocalFile());
            if (item.isDir() && selected.size() == 1) {
                open(item);
                return;
            }
            if (!item.isFile()) return;
            files.append(url);
        }
        finish(files);
    }

    // The prompt button: what the list has selected, folders too; else what the field names.
    void chooseSelection() {
        const QList<QUrl> chosen = selectedUrls();
        if (chosen.isEmpty()) return;
        for (const QUrl& url : chosen) {
            if (!QFileInfo::exists(url.toLocalFile())) return;
        }
        finish(chosen);
    }

    void open(const QFileInfo& folder) {
        setDirectory(QDir::cleanPath(folder.absoluteFilePath()));
        if (fileNameEdit_) fileNameEdit_->clear();
        keepPrompt();
        // However the folder opened, the completion list of the name before does not stay open
        // over it, listing it.
        closeCompletion();
    }

    void finish(QList<QUrl> chosen) {
        chosen_ = std::move(chosen);
        QDialog::accept();
    }

    // The message heads the panel itself too, where a title bar may show nothing: the dialog's
    // rows move down one to make room.
    void showMessageOnTop() {
        message_ = new QLabel(this);
        message_->setObjectName(QStringLiteral("panelMessage"));
        QFont font = message_->font();
        font.setBold(true);
        message_->setFont(font);
        auto* grid = qobject_cast<QGridLayout*>(layout());
        if (!grid) {
            message_->hide();
            return;
        }
        struct Placed {
            QLayoutItem* item;
            int row, column, rowSpan, columnSpan;
        };
        std::vector<Placed> placed;
        const int columns = grid->columnCount();
        while (grid->count() > 0) {
            Placed entry{};
            grid->getItemPosition(0, &entry.row, &entry.column, &entry.rowSpan, &entry.columnSpan);
            entry.item = grid->takeAt(0);
            placed.push_back(entry);
        }
        grid->addWidget(message_, 0, 0, 1, columns);
        for (const Placed& entry : placed)
            grid->addItem(entry.item, entry.row + 1, entry.column, entry.rowSpan, entry.columnSpan);
    }

    void keepPrompt() {
        setLabelText(QFileDialog::Accept, prompt_);
        if (auto* buttons = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
            if (QPushButton* open = buttons->button(QDialogButtonBox::Open)) open->setText(prompt_);
        }
    }

    void end(int result) {
        // The next start of the program opens the panel where the user left it.
        Settings::standard()->setOpenPanelFolder(directory().absolutePath());
        FilePicker::OnPick onPick = std::exchange(onPick_, {});
        if (result != QDialog::Accepted || !onPick) return;
        std::vector<FilePicker::Path> chosen = localFilePaths(std::exchange(chosen_, {}));
        if (chosen.empty()) return;
        // The closure runs after the panel's own handling has returned.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [onPick = std::move(onPick), chosen = std::move(chosen)] { onPick(chosen); },
            Qt::QueuedConnection);
    }

    QLabel* message_ = nullptr;  // a child of the panel
    QListView* sidebar_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QLineEdit* fileNameEdit_ = nullptr;
    QPointer<QAbstractItemView> completionList_;  // the name's completion list, the completer's
    QString prompt_;
    FilePicker::OnPick onPick_;
    QList<QUrl> chosen_;  // what the panel's last confirm picked
};

std::unique_ptr<OpenPanel>& sharedPanel() {
    static std::unique_ptr<OpenPanel> panel;
    return panel;
}

// Widgets must go while the application still stands: its destructor runs these first.
void releasePanel() {
    sharedPanel().reset();
}

}  // namespace

void FilePicker::prepareFilePicker() {
    if (sharedPanel() || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    sharedPanel() = std::make_unique<OpenPanel>();
    qAddPostRoutine(&releasePanel);
}

void FilePicker::showFilePicker(bool isConvert, OnPick onPick) {
    prepareFilePicker();
    OpenPanel* panel = sharedPanel().get();
    if (!panel) return;
    if (panel->isVisible()) {
        panel->raise();
        panel->activateWindow();
        return;
    }
    panel->setMessageAndPrompt(isConvert);
    panel->begin(std::move(onPick));
}

QString FilePicker::startFolder(const std::optional<QString>& remembered) {
    if (remembered && !remembered->isEmpty() && QDir::isAbsolutePath(*remembered) &&
        QFileInfo(*remembered).isDir())
        return QDir::cleanPath(*remembered);
    return QDir::homePath();
}

QFileDialog* FilePicker::panel() {
    return sharedPanel().get();
}

QString FilePicker::message(bool isConvert) {
    return isConvert ? tr("Choose files to convert") : tr("Choose files to compress");
}

QString FilePicker::prompt(bool isConvert) {
    return isConvert ? tr("Add") : tr("Compress");
}

}  // namespace brimvaler
