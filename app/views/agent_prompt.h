#pragma once

// The bottom bar's agent-prompt button, its C++ half: the prompt that tells a coding agent where
// Brimvaler's command-line tool lives and how to use it, the copy to the clipboard, and the hover
// card's timing (shown after the pointer rests, "Copied" for a while after a click).

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <memory>

#include "app/views/view_clock.h"

namespace brimvaler {

class AgentPromptTexts {
    Q_DECLARE_TR_FUNCTIONS(AgentPromptTexts)
public:
    static QString copyTitle() { return tr("Copy Agent Prompt"); }
    static QString copiedTitle() { return tr("Copied"); }
    static QString hint() { return tr("Send this prompt to your AI agent so it can use Brimvaler."); }
};

// The command-line tool beside the program: its folder's ../libexec/brimvaler/brimvaler, cleaned
// as text (no link followed, nothing checked).
QString helperToolPath(const QString& programFolder);
// Whether an executable file is at that path.
bool isHelperToolPresent(const QString& toolPath);
// The prompt naming the tool at that path; English only, it is read by programs.
QString agentPrompt(const QString& toolPath);

class AgentPromptState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The button shows only while the tool is there to be called.
    Q_PROPERTY(bool toolAvailable READ toolAvailable NOTIFY toolAvailableChanged)
    Q_PROPERTY(bool showsCard READ showsCard NOTIFY changed)
    Q_PROPERTY(bool justCopied READ justCopied NOTIFY changed)
    Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed)
    Q_PROPERTY(QString cardSubtitle READ cardSubtitle CONSTANT)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)
    Q_PROPERTY(QString accessibleDescription READ accessibleDescription CONSTANT)
    Q_PROPERTY(QString artwork READ artwork CONSTANT)
    Q_PROPERTY(double labelSize MEMBER labelSize CONSTANT)
    Q_PROPERTY(double checkmarkSize MEMBER checkmarkSize CONSTANT)
    Q_PROPERTY(double cardWidth MEMBER cardWidth CONSTANT)
    Q_PROPERTY(double cardLift MEMBER cardLift CONSTANT)
    Q_PROPERTY(double cardHorizontalInset MEMBER cardHorizontalInset CONSTANT)
    Q_PROPERTY(double cardVerticalInset MEMBER cardVerticalInset CONSTANT)
    Q_PROPERTY(double cardLineSpacing MEMBER cardLineSpacing CONSTANT)
    Q_PROPERTY(double cardRadius MEMBER cardRadius CONSTANT)
    Q_PROPERTY(double cardBorderWidth MEMBER cardBorderWidth CONSTANT)
    Q_PROPERTY(double cardBorderOpacity MEMBER cardBorderOpacity CONSTANT)
    Q_PROPERTY(double shadowOpacity MEMBER shadowOpacity CONSTANT)
    Q_PROPERTY(double shadowRadius MEMBER shadowRadius CONSTANT)
    Q_PROPERTY(double shadowOffset MEMBER shadowOffset CONSTANT)
    Q_PROPERTY(int titlePixelSize MEMBER titlePixelSize CONSTANT)
    Q_PROPERTY(int subtitlePixelSize MEMBER subtitlePixelSize CONSTANT)
    Q_PROPERTY(double subtitleOpacity MEMBER subtitleOpacity CONSTANT)
    Q_PROPERTY(int cardMilliseconds MEMBER cardMilliseconds CONSTANT)
    Q_PROPERTY(double cardShift MEMBER cardShift CONSTANT)
public:
    static constexpr double revealDelay = 0.4;  // seconds of rest before the card shows
    static constexpr double copiedSeconds = 1.5;
    static constexpr double labelSize = 15;
    static constexpr double checkmarkSize = 11;
    static constexpr double cardWidth = 200;
    static constexpr double cardLift = 30;  // above the button's bottom edge
    static constexpr double cardHorizontalInset = 12;
    static constexpr double cardVerticalInset = 9;
    static constexpr double cardLineSpacing = 2;
    static constexpr double cardRadius = 10;
    static constexpr double cardBorderWidth = 0.5;
    static constexpr double cardBorderOpacity = 0.12;
    static constexpr double shadowOpacity = 0.4;
    static constexpr double shadowRadius = 20;
    static constexpr double shadowOffset = 8;
    static constexpr int titlePixelSize = 13;
    static constexpr int subtitlePixelSize = 11;
    static constexpr double subtitleOpacity = 0.55;
    static constexpr int cardMilliseconds = 150;
    static constexpr double cardShift = 4;

    explicit AgentPromptState(QObject* parent = nullptr);
    ~AgentPromptState() override;

    void setClock(std::shared_ptr<ViewClock> clock) { clock_ = std::move(clock); }
    // The folder the program runs from; by default the running program's.
    Q_INVOKABLE void setProgramFolder(const QString& folder);
    QString programFolder() const;

    bool toolAvailable() const { return toolAvailable_; }
    // Looks for the tool again, as when the window shows the button.
    Q_INVOKABLE void refresh();

    bool showsCard() const { return showsCard_; }
    bool justCopied() const { return justCopied_; }
    QString cardTitle() const {
        return justCopied_ ? AgentPromptTexts::copiedTitle() : AgentPromptTexts::copyTitle();
    }
    QString cardSubtitle() const { return AgentPromptTexts::hint(); }
    QString accessibleName() const { return AgentPromptTexts::copyTitle(); }
    QString artwork() const;
    QString accessibleDescription() const { return AgentPromptTexts::hint(); }

    // The click: the prompt replaces whatever the clipboard held; the card shows "Copied". Without
    // the tool nothing is copied: the prompt would name a program that is not there.
    Q_INVOKABLE void copyPrompt();
    // The pointer entered (true) or left (false) the button.
    Q_INVOKABLE void hover(bool inside);

signals:
    void changed();
    void toolAvailableChanged();

private:
    void set(bool showsCard, bool justCopied);

    std::shared_ptr<ViewClock> clock_ = ViewClock::standard();
    QString programFolder_;
    bool toolAvailable_ = false;
    bool showsCard_ = false;
    bool justCopied_ = false;
    std::unique_ptr<ViewClock::Timer> hoverTask_;
    std::unique_ptr<ViewClock::Timer> copiedTask_;
};

}  // namespace brimvaler
