import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The lines of the catalogue by group, then the dedicated lines; a tap
// opens the connection page with the line.
ScrollView {
    id: scroll
    readonly property StatusText statusNames: StatusText {}
    contentWidth: availableWidth

    ColumnLayout {
        width: scroll.availableWidth
        spacing: 8

        Text {
            objectName: "connectionStatus"
            Layout.margins: 16
            Layout.fillWidth: true
            text: qsTr("Status") + ": " + scroll.statusNames.of(app.connection.status)
            font.pixelSize: 16
            color: app.connection.connected ? "#1b8a3a" : "#555555"
            wrapMode: Text.Wrap
        }
        Repeater {
            model: app.lines.groupNames
            delegate: ColumnLayout {
                id: group
                required property string modelData
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 4
                Text {
                    text: group.modelData
                    font.pixelSize: 15
                    font.bold: true
                    color: "#16897e"
                }
                Repeater {
                    model: app.lines.revision >= 0 ? app.lines.linesOf(group.modelData) : []
                    delegate: LineRow {
                        Layout.fillWidth: true
                        required property var modelData
                        name: modelData.node_name
                        country: modelData.country
                        latency: modelData.latency
                        objectName: "line:" + modelData.tag
                        onClicked: app.router.push(app.locationWith("/zorvik",
                            { "type": "share", "auto": "false", "param": modelData.param }))
                    }
                }
            }
        }
        Text {
            visible: app.lines.sharedLineCount === 0
            Layout.margins: 16
            text: qsTr("Loading...")
            color: "#888888"
            font.pixelSize: 14
        }
    }
}
