import QtQuick
import QtQuick.Layouts

// The header above a page body: an optional leading element, the logo, the
// product name and optional actions at the right.
Rectangle {
    id: bar
    property Component leading: null
    property list<Component> actions
    implicitHeight: 80
    height: 80
    color: "#16897e"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 0
        spacing: 0

        Loader {
            active: bar.leading !== null
            visible: active
            sourceComponent: bar.leading
            Layout.rightMargin: 20
        }
        Rectangle {
            width: 28
            height: 28
            radius: 6
            color: "#ffffff"
            Text {
                anchors.centerIn: parent
                text: "Z"
                color: "#16897e"
                font.bold: true
                font.pixelSize: 18
            }
        }
        Text {
            objectName: "productName"
            Layout.leftMargin: 10
            // "Zorvik" under the Chinese localization, "zorvik" otherwise.
            text: app.locale === "zh" ? "Zorvik" : "zorvik"
            color: "#ffffff"
            font.bold: true
            font.pixelSize: 18
        }
        Item { Layout.fillWidth: true }
        Repeater {
            model: bar.actions
            delegate: Loader {
                required property var modelData
                sourceComponent: modelData
                Layout.rightMargin: 16
            }
        }
    }
}
