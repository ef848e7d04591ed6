import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: root
    required property QtObject bridge
    property string statusText: bridge.statusText

    width: 480
    height: 360
    color: "#f4f6fa"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Text {
            objectName: "status"
            text: root.statusText
            font.pixelSize: 28
            color: root.statusText === "Connected" ? "#1b8a3a" : "#333333"
        }

        RowLayout {
            spacing: 8
            Button {
                text: "连接 / Connect"
                onClicked: root.bridge.call("start_system", { "outbound": outbound.text })
            }
            Button {
                text: "断开 / Disconnect"
                onClicked: root.bridge.call("stop")
            }
            Button {
                text: "设备 / Device"
                onClicked: root.bridge.call("did")
            }
        }

        TextField {
            id: outbound
            Layout.fillWidth: true
            placeholderText: "outbound JSON"
        }

        Text {
            text: root.bridge.lastReply
            color: "#555555"
        }

        ListView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: root.bridge.events
            delegate: Text { text: modelData; color: "#444444" }
        }
    }
}
