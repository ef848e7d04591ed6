import QtQuick

// A text action of the title bar.
Text {
    id: action
    property string label
    signal clicked()
    text: label
    color: "#ffffff"
    font.pixelSize: 15
    MouseArea {
        anchors.fill: parent
        anchors.margins: -6
        cursorShape: Qt.PointingHandCursor
        onClicked: action.clicked()
    }
}
