#pragma once

// Whether focus rings show: from a key that moves or uses the focus until the next press of a
// pointer, so a mouse user sees none and a keyboard user always sees where the keys go. One per
// process; it follows the application's input once made.

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

class FocusRing final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    // The ring's width, in points.
    Q_PROPERTY(double width MEMBER width CONSTANT)
    Q_PROPERTY(double opacity MEMBER opacity CONSTANT)
public:
    static constexpr double width = 2;
    static constexpr double opacity = 0.55;

    static FocusRing& shared();
    static FocusRing* create(QQmlEngine*, QJSEngine*);

    bool shown() const { return shown_; }
    void setShown(bool shown);

signals:
    void shownChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FocusRing();
    bool shown_ = false;
};

}  // namespace brimvaler
