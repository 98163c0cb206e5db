import QtQuick
import QtQuick.Window
import Brimvaler.Views

// The animated backdrop: a shader draws the funnel from the driver's motion, one step per frame,
// and frames stop while the field sleeps. Without a shader (the software renderer, or a shader that
// fails) the field is plain paper.
Item {
    id: field

    required property SharedFieldMotion motion
    property bool isTargeted: false
    property bool hasDragLocation: false
    property point dragLocation
    property bool isHovered: false
    property bool isInside: false
    property bool isConvert: false
    readonly property alias driver: fieldDriver
    readonly property bool flat: GraphicsInfo.api === GraphicsInfo.Software
                                 || (effect.item !== null && effect.item.status === ShaderEffect.Error)

    RenderKind {
        id: renderKind
        window: field.Window.window
    }

    FunnelFieldDriver {
        id: fieldDriver
        objectName: "funnelFieldDriver"
        motion: field.motion
        windowShown: field.visible && field.Window.visibility !== Window.Minimized
                     && field.Window.visibility !== Window.Hidden
        isTargeted: field.isTargeted
        isHovered: field.isHovered
        isInside: field.isInside
        isConvert: field.isConvert
        reduceMotion: Appearance.reduceMotion
        hasDragLocation: field.hasDragLocation
        dragLocation: field.dragLocation
        origin: Qt.point(field.x, field.y)
        softwareRendered: renderKind.isSoftware
    }

    Rectangle {
        anchors.fill: parent
        color: Colors.paper
        visible: field.flat
    }

    Loader {
        id: effect
        anchors.fill: parent
        active: GraphicsInfo.api !== GraphicsInfo.Software
        sourceComponent: ShaderEffect {
            // The arguments in the shader's order.
            property size fieldSize: Qt.size(width, height)
            property real renderScale: fieldDriver.renderScale
            property real time: fieldDriver.time
            property real drift: fieldDriver.drift
            property real turn: fieldDriver.turn
            property real swirl: fieldDriver.swirl
            property point well: fieldDriver.well
            property real strength: fieldDriver.strength
            property real squeeze: fieldDriver.squeeze
            property real dive: fieldDriver.dive
            property real pressAge: fieldDriver.pressAge
            property color ink: Colors.ink
            property color paper: Colors.paper

            visible: status !== ShaderEffect.Error
            // Slowed, the field is drawn smaller and stretched: a quarter of the pixels to shade.
            layer.enabled: fieldDriver.isSlowed
            layer.smooth: true
            layer.textureSize: Qt.size(Math.ceil(width * fieldDriver.renderScale),
                                       Math.ceil(height * fieldDriver.renderScale))
            fragmentShader: "qrc:/qt/qml/Brimvaler/Views/shaders/funnel_field.frag.qsb"
        }
    }

    FrameAnimation {
        running: !fieldDriver.paused && !field.flat && fieldDriver.frameMilliseconds === 0
        onTriggered: fieldDriver.step()
    }
    Timer {
        interval: Math.max(1, fieldDriver.frameMilliseconds)
        repeat: true
        running: !fieldDriver.paused && !field.flat && fieldDriver.frameMilliseconds > 0
        onTriggered: fieldDriver.step()
    }

    Accessible.ignored: true
}
