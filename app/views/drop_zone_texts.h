#pragma once

// The words of the empty main window: the large drop label in the backdrop, and the drop zone's
// name and hint for assistive technologies.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace brimvaler {

class DropZoneTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isConvert READ isConvert WRITE setIsConvert NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(int labelPixelSize MEMBER labelPixelSize CONSTANT)
    Q_PROPERTY(double labelTracking MEMBER labelTracking CONSTANT)
    Q_PROPERTY(int labelChangeMilliseconds MEMBER labelChangeMilliseconds CONSTANT)
    Q_PROPERTY(int labelEnterDelay MEMBER labelEnterDelay CONSTANT)
    Q_PROPERTY(int labelEnterMilliseconds MEMBER labelEnterMilliseconds CONSTANT)
    Q_PROPERTY(int labelLeaveMilliseconds MEMBER labelLeaveMilliseconds CONSTANT)
    Q_PROPERTY(double labelLeaveScale MEMBER labelLeaveScale CONSTANT)
public:
    static constexpr int labelPixelSize = 15;
    static constexpr double labelTracking = 0.15;
    static constexpr int labelChangeMilliseconds = 200;
    // The label fades in once the field has risen, and shrinks away as results arrive.
    static constexpr int labelEnterDelay = 600;
    static constexpr int labelEnterMilliseconds = 400;
    static constexpr int labelLeaveMilliseconds = 250;
    static constexpr double labelLeaveScale = 0.8;

    explicit DropZoneTexts(QObject* parent = nullptr) : QObject(parent) {}

    bool isConvert() const { return isConvert_; }
    void setIsConvert(bool convert);

    // "Drop files to compress" / "Drop files to convert".
    QString label() const { return label(isConvert_); }
    // "Or click to choose files to compress." / "... convert."
    QString hint() const { return hint(isConvert_); }
    static QString label(bool isConvert);
    static QString hint(bool isConvert);

signals:
    void changed();

private:
    bool isConvert_ = false;
};

}  // namespace brimvaler
