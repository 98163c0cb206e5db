#version 440

// The funnel behind the empty main window: fine rings of ink on paper that flow inwards to a
// calm centre pulled towards the pointer. Convert mode turns the rings into a spiral, a drag
// tightens them, a press sends out one ring, and a dive draws everything in until only paper is
// left.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 fieldSize;
    float renderScale;
    float time;
    float drift;
    float turn;
    float swirl;
    vec2 well;
    float strength;
    float squeeze;
    float dive;
    float pressAge;
    vec4 ink;
    vec4 paper;
};

const float TAU = 6.28318530718;

// A line one device pixel wide where phase crosses a whole number; width is phase's change across
// one pixel.
float lineAt(float phase, float width) {
    float distance = abs(fract(phase + 0.5) - 0.5) / max(width, 1e-4);
    return 1.0 - smoothstep(0.35, 1.25, distance);
}

void main() {
    vec2 position = qt_TexCoord0 * fieldSize;
    float scale = max(min(fieldSize.x, fieldSize.y), 1.0);

    // The centre leans towards the attractor as it pulls.
    vec2 rest = fieldSize * vec2(0.5, 0.47);
    float lean = clamp(0.16 * strength, 0.0, 0.3);
    vec2 centre = mix(rest, well, lean);
    vec2 offset = (position - centre) / scale;
    float radius = length(offset);
    float angle = atan(offset.y, offset.x);

    // Log-polar rings that drift inwards; a dive rushes them in. Convert mode turns them into a
    // four-armed spiral (a whole number of arms, so it closes on itself).
    float depth = log(radius + 0.015);
    float density = 6.5 * (1.0 + 0.45 * squeeze);
    float flow = depth * density - 14.0 * drift - 5.0 * dive * dive;
    float wobble = 0.06 * sin(3.0 * (angle + TAU * turn) + 0.8 * time);
    float rings = lineAt(flow + wobble * (1.0 - swirl), fwidth(flow));
    // The angle jumps where atan wraps; its change across a pixel is taken from the angle measured
    // the other way round there.
    float angleWidth = min(fwidth(angle), fwidth(atan(-offset.y, -offset.x)));
    float spiral = lineAt(flow + 4.0 * (angle / TAU + turn), fwidth(flow) + 4.0 / TAU * angleWidth);
    float lines = mix(rings, spiral, smoothstep(0.0, 1.0, swirl));

    // Calm around the label at the centre, fading out towards the edges.
    float body = smoothstep(0.12, 0.34, radius) * (1.0 - smoothstep(0.5, 1.0, radius));
    float ringInk = lines * body * (0.14 + 0.05 * squeeze);

    // A faint light around the centre, and around the pointer while it pulls.
    float glow = 0.05 * exp(-radius * radius * 9.0) * (1.0 + squeeze);
    vec2 toWell = (position - well) / scale;
    glow += 0.035 * clamp(strength, 0.0, 2.0) * exp(-dot(toWell, toWell) * 26.0);

    // One ring sent out by a press.
    float pulse = 0.0;
    if (pressAge >= 0.0) {
        float front = 0.05 + pressAge * 0.55;
        pulse = 0.22 * exp(-pow((radius - front) * 22.0, 2.0)) * exp(-pressAge * 2.2);
    }

    float amount = (ringInk + glow + pulse) * (1.0 - dive);
    vec3 colour = mix(paper.rgb, ink.rgb, clamp(amount, 0.0, 1.0));
    fragColor = vec4(colour, 1.0) * qt_Opacity;
}
