#pragma once

// One backdrop's motion state, kept by the view that hosts the backdrop and handed to it. It has no
// properties or signals: the state changes every frame and must never wake a binding.

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "app/views/field_motion.h"

namespace brimvaler {

class SharedFieldMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit SharedFieldMotion(QObject* parent = nullptr) : QObject(parent) {}

    FieldMotion motion;
};

}  // namespace brimvaler
