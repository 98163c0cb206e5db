/*
 * Lets a QML engine find modules stored under qrc:/qt/qml.
 */
#include "app/views/qml_engine_setup.h"

#include <QQmlEngine>

namespace brimvaler {

void addViewsImportPath(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace brimvaler
