#pragma once

// Whether a window's scene graph is drawn by the processor: Qt Quick's software backend, or a
// graphics driver that rasterises in software. Animations that are cheap on a graphics card cost
// such a window a core, so the views draw less there.

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

namespace brimvaler {

// True for the renderer names of the drivers that draw on the processor (Mesa's llvmpipe,
// softpipe and swrast, lavapipe, SwiftShader, the Windows basic render driver).
bool isSoftwareRendererName(const QString& renderer);

class RenderKind : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(bool isSoftware READ isSoftware NOTIFY isSoftwareChanged)
public:
    explicit RenderKind(QObject* parent = nullptr) : QObject(parent) {}
    ~RenderKind() override;

    QQuickWindow* window() const { return window_; }
    void setWindow(QQuickWindow* window);
    bool isSoftware() const { return isSoftware_; }

signals:
    void windowChanged();
    void isSoftwareChanged();

private:
    void setSoftware(bool software);

    QPointer<QQuickWindow> window_;
    QMetaObject::Connection rendering_;
    bool isSoftware_ = false;
};

}  // namespace brimvaler
