#pragma once

// The few line symbols the rows, their menu and the window's corner buttons draw (a stop circle,
// a folder, a cross, a turn back, an info circle, three lines), stroked in one colour at any size.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace brimvaler {

class SymbolIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // "stop.circle", "folder", "xmark", "arrow.uturn.backward", "info.circle" or "line.3.horizontal";
    // anything else draws nothing.
    Q_PROPERTY(QString symbol READ symbol WRITE setSymbol NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth NOTIFY changed)
public:
    explicit SymbolIcon(QQuickItem* parent = nullptr);

    QString symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);
    QColor color() const { return color_; }
    void setColor(QColor color);
    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double width);

    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    QString symbol_;
    QColor color_;
    double lineWidth_ = 1.2;
};

}  // namespace brimvaler
