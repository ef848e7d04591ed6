import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A location that names no page.
Rectangle {
    id: page
    property var entry: ({})
    color: "#ffffff"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 16
        Text {
            objectName: "pageTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Page not found")
            font.pixelSize: 24
            font.bold: true
            color: "#222222"
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.entry.location || ""
            color: "#888888"
            font.pixelSize: 14
            wrapMode: Text.WrapAnywhere
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Home")
            onClicked: app.router.go("/home")
        }
    }
}
