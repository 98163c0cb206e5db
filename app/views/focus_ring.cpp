/*
 * Tracks keyboard versus pointer use through an application-wide event filter that the single
 * shared instance installs. shown changes, and shownChanged is emitted, only when the value
 * actually flips. QML receives that same instance through create, with C++ ownership, so the
 * engine never deletes it.
 */
#include "app/views/focus_ring.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QQmlEngine>

namespace brimvaler {

FocusRing::FocusRing() {
    // With no application at first use, the filter is never installed and shown stays false for
    // the rest of the process.
    if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
}

FocusRing& FocusRing::shared() {
    // Made on first use and never deleted, so the filter stays installed until the process ends.
    static FocusRing* ring = new FocusRing();
    return *ring;
}

FocusRing* FocusRing::create(QQmlEngine*, QJSEngine*) {
    FocusRing& ring = shared();
    QQmlEngine::setObjectOwnership(&ring, QQmlEngine::CppOwnership);
    return &ring;
}

void FocusRing::setShown(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    emit shownChanged();
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: {
            // Typing a modifier alone, or a command with Ctrl, says nothing about where focus is.
            const auto* key = static_cast<QKeyEvent*>(event);
            // Shift and keypad bits are masked off, so Shift+Tab or a keypad arrow still shows the
            // rings, while Ctrl, Alt or Meta combinations leave them as they are.
            const Qt::KeyboardModifiers modifiers =
                key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
            const bool modifierOnly = key->key() == Qt::Key_Shift || key->key() == Qt::Key_Control ||
                                      key->key() == Qt::Key_Alt || key->key() == Qt::Key_Meta;
            if (!modifierOnly && modifiers == Qt::NoModifier) setShown(true);
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            setShown(false);
            break;
        default:
            break;
    }
    // Events always pass on unchanged; the filter only watches.
    return QObject::eventFilter(watched, event);
}

}  // namespace brimvaler
