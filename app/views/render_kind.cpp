/*
 * Tells QML whether a window is drawn on the processor. setWindow first checks the window's
 * scene-graph backend. If that backend is not the software one, it listens for beforeRendering on
 * the render thread and reads the OpenGL renderer string there. It then queues the verdict back to
 * the window's thread, where the listener is dropped and setSoftware publishes any change.
 */
#include "app/views/render_kind.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSGRendererInterface>

#include <array>

namespace brimvaler {

// The match is a substring that ignores case, so a renderer name with extra words around
// "llvmpipe" still counts.
bool isSoftwareRendererName(const QString& renderer) {
    static constexpr std::array<const char*, 7> names{"llvmpipe",      "softpipe",    "swrast",
                                                      "lavapipe",      "swiftshader", "software rasterizer",
                                                      "basic render driver"};
    for (const char* name : names) {
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    }
    return false;
}

RenderKind::~RenderKind() {
    disconnect(rendering_);
}

void RenderKind::setWindow(QQuickWindow* window) {
    if (window == window_) return;
    disconnect(rendering_);
    window_ = window;
    emit windowChanged();
    // Setting a null window only drops the listener; isSoftware keeps whatever value it last had.
    if (!window) return;
    if (window->rendererInterface() &&
        window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        setSoftware(true);
        return;
    }
    // The driver is known only where the scene graph renders, on its own thread with its context
    // current: asked once, before the first frame, and the answer taken back to this thread.
    QPointer<RenderKind> self(this);
    rendering_ = connect(
        window, &QQuickWindow::beforeRendering, this,
        [self, window] {
            QOpenGLContext* context = QOpenGLContext::currentContext();
            // Without a current OpenGL context, as under another graphics API, there is no name
            // and the window counts as drawn by hardware.
            const auto* name = context ? context->functions()->glGetString(GL_RENDERER) : nullptr;
            const bool software =
                name && isSoftwareRendererName(QString::fromLatin1(reinterpret_cast<const char*>(name)));
            QMetaObject::invokeMethod(
                window,
                [self, software] {
                    if (!self) return;
                    disconnect(self->rendering_);
                    self->setSoftware(software);
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

void RenderKind::setSoftware(bool software) {
    if (software == isSoftware_) return;
    isSoftware_ = software;
    emit isSoftwareChanged();
}

}  // namespace brimvaler
