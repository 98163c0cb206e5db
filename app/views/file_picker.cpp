#include "app/views/file_picker.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QMetaObject>
#include <QPushButton>
#include <QTreeView>

#include <memory>
#include <vector>

#include "app/views/file_drop_delegate.h"

namespace brimvaler {

namespace {

// A file dialog whose confirm step takes the folders selected in its list as well as the files:
// the plain one would open a selected folder instead.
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
        show();
        raise();
        activateWindow();
    }

    void accept() override {
        auto* view = findChild<QListView*>(QStringLiteral("listView"));
        // A name typed into the field (a folder to go to, "..") keeps the plain dialog's meaning.
        if (!view || !view->selectionModel() || !view->selectionModel()->hasSelection()) {
            QFileDialog::accept();
            return;
        }
        const QList<QUrl> chosen = selectedUrls();
        if (chosen.isEmpty()) return;
        for (const QUrl& url : chosen) {
            if (!QFileInfo::exists(url.toLocalFile())) {
                QFileDialog::accept();
                return;
            }
        }
        QDialog::accept();
    }

private:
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
        FilePicker::OnPick onPick = std::exchange(onPick_, {});
        if (result != QDialog::Accepted || !onPick) return;
        std::vector<FilePicker::Path> chosen = localFilePaths(selectedUrls());
        if (chosen.empty()) return;
        // The closure runs after the panel's own handling has returned.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [onPick = std::move(onPick), chosen = std::move(chosen)] { onPick(chosen); },
            Qt::QueuedConnection);
    }

    QLabel* message_ = nullptr;  // a child of the panel
    QString prompt_;
    FilePicker::OnPick onPick_;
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
