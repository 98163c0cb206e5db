#pragma once

// The three colours every window shares, each a choice between a dark value (dark colour scheme)
// and a light one: ink for text, symbols, strokes and quiet fills; paper for window backgrounds;
// surface for cards and menus raised over paper.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

#include "app/views/appearance.h"

class QJSEngine;
class QQmlEngine;

namespace brimvaler {

QColor inkColor(ColorScheme scheme);
QColor paperColor(ColorScheme scheme);
QColor surfaceColor(ColorScheme scheme);
// The status dot's two tones, the same in both schemes: a file that got smaller, and one that did
// not or could not.
QColor savedGreen();
QColor attentionOrange();
// color with its alpha set to opacity.
QColor withOpacity(QColor color, double opacity);

// The palette of the current colour scheme, for the views; QML knows it as Colors (QtQuick has a
// Palette of its own).
class Palette final : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Colors)
    QML_SINGLETON
    Q_PROPERTY(QColor ink READ ink NOTIFY changed)
    Q_PROPERTY(QColor paper READ paper NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor saved READ saved CONSTANT)
    Q_PROPERTY(QColor attention READ attention CONSTANT)
public:
    static Palette& shared();
    static Palette* create(QQmlEngine*, QJSEngine*);

    QColor ink() const { return inkColor(Appearance::shared().colorScheme()); }
    QColor paper() const { return paperColor(Appearance::shared().colorScheme()); }
    QColor surface() const { return surfaceColor(Appearance::shared().colorScheme()); }
    QColor saved() const { return savedGreen(); }
    QColor attention() const { return attentionOrange(); }

signals:
    void changed();

private:
    Palette();
};

}  // namespace brimvaler
