import QtQuick

// A location that names no page, or a page without what it needs.
Rectangle {
    id: page
    property var entry: ({})
    color: "#ffffff"
    Text {
        objectName: "pageTitle"
        anchors.centerIn: parent
        text: qsTr("Inner Error")
        font.pixelSize: 22
        color: "#222222"
    }
}
