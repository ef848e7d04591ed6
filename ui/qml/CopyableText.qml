import QtQuick

// A value with a copy button: a click puts `value` on the clipboard.
Row {
    id: copyable
    property alias text: shown.text
    property string value: shown.text
    spacing: 10

    Text {
        id: shown
        font.pixelSize: 16
        color: "#333333"
        anchors.verticalCenter: parent.verticalCenter
    }
    Item {
        implicitWidth: button.implicitWidth
        implicitHeight: button.implicitHeight
        anchors.verticalCenter: parent.verticalCenter

        Row {
            id: button
            spacing: 4
            Text {
                text: "\u2750"
                font.pixelSize: 20
                color: "#2f80ed"
            }
            Text {
                text: qsTr("copy")
                font.pixelSize: 14
                color: "#2f80ed"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        MouseArea {
            objectName: "copyButton"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: app.copyText(copyable.value)
        }
    }
}
