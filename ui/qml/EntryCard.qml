import QtQuick
import QtQuick.Layouts

// A white card of entry rows (glyph, title, chevron) with dividers; a row
// pushes its route or reports its action.
Rectangle {
    id: card
    property var rows: []
    signal action(string name)
    Layout.fillWidth: true
    Layout.leftMargin: 12
    Layout.rightMargin: 12
    Layout.topMargin: 8
    implicitHeight: column.implicitHeight
    radius: 8
    color: "#ffffff"

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0
        Repeater {
            model: card.rows
            delegate: ColumnLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: 0
                Rectangle {
                    visible: index > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 48
                    Layout.preferredHeight: 1
                    color: "#eceef1"
                }
                Item {
                    objectName: "row:" + (modelData.route || modelData.action)
                    Layout.fillWidth: true
                    Layout.preferredHeight: 50
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        spacing: 12
                        Text {
                            text: modelData.glyph
                            font.pixelSize: 20
                            color: "#16897e"
                            Layout.preferredWidth: 20
                            horizontalAlignment: Text.AlignHCenter
                        }
                        Text {
                            text: modelData.title
                            font.pixelSize: 16
                            color: "#222222"
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Text {
                            visible: modelData.trailing !== undefined
                            text: modelData.trailing || ""
                            font.pixelSize: 14
                            color: "#2f80ed"
                        }
                        Text {
                            text: "\u203A"
                            font.pixelSize: 22
                            color: "#b0b6bd"
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: modelData.route ? app.router.push(modelData.route) : card.action(modelData.action)
                    }
                }
            }
        }
    }
}
