import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The connection page with its line: Connect and Disconnect, status,
// traffic and run time.
RoutedPage {
    id: page
    readonly property StatusText statusNames: StatusText {}
    readonly property var query: entry.query || ({})
    readonly property var line: app.lineOf(query.type || "", query.param || "")

    Component.onCompleted: {
        if (query.auto === "true" && line.tag !== undefined)
            autoConnect.start();
    }
    Timer {
        id: autoConnect
        interval: 100
        onTriggered: app.connectLine(page.query.type, page.query.param)
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 14

        Text {
            objectName: "lineName"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.line.name !== undefined ? page.line.name : qsTr("No line chosen")
            font.pixelSize: 22
            font.bold: true
            color: "#222222"
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "connectionStatus"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Status") + ": " + page.statusNames.of(app.connection.status)
            font.pixelSize: 16
            color: app.connection.connected ? "#1b8a3a" : "#555555"
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "\u2191 " + Math.floor(app.connection.tx / 1024) + " KiB   \u2193 "
                  + Math.floor(app.connection.rx / 1024) + " KiB   " + app.connection.runSeconds + " s"
            font.pixelSize: 14
            color: "#555555"
        }
        Button {
            objectName: "connectButton"
            Layout.fillWidth: true
            enabled: page.line.tag !== undefined && app.connection.status === "Idle"
            text: qsTr("Connect")
            onClicked: app.connectLine(page.query.type, page.query.param)
        }
        Button {
            objectName: "disconnectButton"
            Layout.fillWidth: true
            enabled: app.connection.connected
            text: qsTr("Disconnect")
            onClicked: app.disconnectLine()
        }
    }
}
