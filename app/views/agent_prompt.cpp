/*
 * Finds the command-line tool relative to the program folder, writes the prompt that names it, and
 * drives the hover card. AgentPromptState checks for the tool again on construction, on a folder
 * change, on refresh and before each copy; hover and copyPrompt change the two card flags through
 * set, and their delayed changes are timers from clock_ kept in hoverTask_ and copiedTask_.
 */
#include "app/views/agent_prompt.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include "app/views/logo_image.h"

namespace brimvaler {

// Only text is joined and cleaned: "/usr/bin" gives "/usr/bin/../libexec/brimvaler/brimvaler",
// which cleanPath folds to "/usr/libexec/brimvaler/brimvaler"; the doubled slash left by a
// trailing one is folded too.
QString helperToolPath(const QString& programFolder) {
    return QDir::cleanPath(programFolder + QStringLiteral("/../libexec/brimvaler/brimvaler"));
}

QString agentPrompt(const QString& toolPath) {
    // The path stands alone between double quotes; the tests expect exactly 534 UTF-8 bytes of
    // fixed text around it.
    return QStringLiteral(
               "Use Brimvaler to make images, PDFs, videos and documents smaller. Its command-line tool is "
               "not "
               "on the PATH; call it by its full path:\n\n\"") +
           toolPath +
           QStringLiteral(
               "\"\n\n"
               "- Read its --help before the first use.\n"
               "- Compress images and videos you add that are meant for screens (a website, an app, an "
               "email) "
               "without asking, and mention it. Leave alone files where every pixel matters: print, photo "
               "archives, training data, design sources.\n"
               "- Use the default level unless I ask for another one.\n"
               "- Originals go to the Trash.\n"
               "- More than 50 files needs --yes. Ask me first.");
}

bool isHelperToolPresent(const QString& toolPath) {
    const QFileInfo tool(toolPath);
    return tool.isFile() && tool.isExecutable();
}

AgentPromptState::AgentPromptState(QObject* parent) : QObject(parent) {
    refresh();
}

void AgentPromptState::setProgramFolder(const QString& folder) {
    programFolder_ = folder;
    refresh();
}

void AgentPromptState::refresh() {
    const bool available = isHelperToolPresent(helperToolPath(programFolder()));
    // Emits only when availability flips, so repeated calls with no change send nothing.
    if (available == toolAvailable_) return;
    toolAvailable_ = available;
    emit toolAvailableChanged();
}

AgentPromptState::~AgentPromptState() = default;

QString AgentPromptState::programFolder() const {
    return programFolder_.isEmpty() ? QCoreApplication::applicationDirPath() : programFolder_;
}

QString AgentPromptState::artwork() const {
    return LogoImage::robotPath();
}

void AgentPromptState::set(bool showsCard, bool justCopied) {
    if (showsCard == showsCard_ && justCopied == justCopied_) return;
    showsCard_ = showsCard;
    justCopied_ = justCopied;
    emit changed();
}

void AgentPromptState::copyPrompt() {
    // Checking first means a tool removed since the last check leaves the clipboard untouched.
    refresh();
    if (!toolAvailable_) return;
    // setText replaces every format the clipboard held.
    QGuiApplication::clipboard()->setText(agentPrompt(helperToolPath(programFolder())));
    // Drops a pending reveal so it cannot fire after the click.
    hoverTask_.reset();
    set(true, true);
    // Replacing copiedTask_ drops the earlier timer, so a second click restarts the 1.5 s; the
    // timer clears only the mark and keeps showsCard_ as it is then.
    copiedTask_ = clock_->after(copiedSeconds, [this] { set(showsCard_, false); });
}

void AgentPromptState::hover(bool inside) {
    // Entering restarts the 0.4 s wait; leaving hides the card at once but keeps the Copied mark.
    hoverTask_.reset();
    if (inside) {
        hoverTask_ = clock_->after(revealDelay, [this] { set(true, justCopied_); });
    } else {
        set(false, justCopied_);
    }
}

}  // namespace brimvaler
