#pragma once

class QQmlEngine;

namespace brimvaler {

// Lets an engine find the views' QML module among the program's resources.
void addViewsImportPath(QQmlEngine& engine);

}  // namespace brimvaler
