import QtQuick
import QtQuick.Shapes

// A rounded rectangle whose corners ease into the straight edges with continuous curvature instead of
// meeting them as quarter circles: each corner starts 1.528 radii from the corner point and is two
// cubic segments that are straight where they meet the edge. The stroke runs centred on the edge.
Shape {
    id: shape

    property real radius: 0
    property color fillColor: "transparent"
    property color strokeColor: "transparent"
    property real strokeWidth: 0

    // Where a corner begins along each edge, and the three control distances of its first segment
    // (the second is its mirror about the corner's diagonal). A small rectangle shrinks the corner.
    readonly property real reach: Math.min(radius * 1.528, width / 2, height / 2)
    readonly property real r: reach / 1.528
    readonly property real c1: r * 1.08
    readonly property real c2: r * 0.58
    readonly property real mid: r * 0.29

    antialiasing: true

    ShapePath {
        fillColor: shape.fillColor
        strokeColor: shape.strokeWidth > 0 ? shape.strokeColor : "transparent"
        strokeWidth: shape.strokeWidth
        capStyle: ShapePath.FlatCap
        joinStyle: ShapePath.MiterJoin
        miterLimit: 10

        startX: shape.reach
        startY: 0
        PathLine { x: shape.width - shape.reach; y: 0 }
        PathCubic {
            control1X: shape.width - shape.c1; control1Y: 0
            control2X: shape.width - shape.c2; control2Y: 0
            x: shape.width - shape.mid; y: shape.mid
        }
        PathCubic {
            control1X: shape.width; control1Y: shape.c2
            control2X: shape.width; control2Y: shape.c1
            x: shape.width; y: shape.reach
        }
        PathLine { x: shape.width; y: shape.height - shape.reach }
        PathCubic {
            control1X: shape.width; control1Y: shape.height - shape.c1
            control2X: shape.width; control2Y: shape.height - shape.c2
            x: shape.width - shape.mid; y: shape.height - shape.mid
        }
        PathCubic {
            control1X: shape.width - shape.c2; control1Y: shape.height
            control2X: shape.width - shape.c1; control2Y: shape.height
            x: shape.width - shape.reach; y: shape.height
        }
        PathLine { x: shape.reach; y: shape.height }
        PathCubic {
            control1X: shape.c1; control1Y: shape.height
            control2X: shape.c2; control2Y: shape.height
            x: shape.mid; y: shape.height - shape.mid
        }
        PathCubic {
            control1X: 0; control1Y: shape.height - shape.c2
            control2X: 0; control2Y: shape.height - shape.c1
            x: 0; y: shape.height - shape.reach
        }
        PathLine { x: 0; y: shape.reach }
        PathCubic {
            control1X: 0; control1Y: shape.c1
            control2X: 0; control2Y: shape.c2
            x: shape.mid; y: shape.mid
        }
        PathCubic {
            control1X: shape.c2; control1Y: 0
            control2X: shape.c1; control2Y: 0
            x: shape.reach; y: 0
        }
    }
}
