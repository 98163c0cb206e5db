#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace brimvaler {

// Runs work later on the GUI thread, from any thread. Without an application nothing runs.
template <class Work>
void postToGuiThread(Work&& work) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, std::forward<Work>(work), Qt::QueuedConnection);
    }
}

}  // namespace brimvaler
