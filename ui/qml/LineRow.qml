import QtQuick
import QtQuick.Layouts

// One line of a list: country, name and the last measured latency.
Rectangle {
    id: row
    property string name
    property string country
    property var latency
    signal clicked()
    implicitHeight: 48
    radius: 6
    color: area.containsMouse ? "#eef6f5" : "#f7f8fa"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 12
        Text {
            text: row.country.toUpperCase()
            font.pixelSize: 13
            font.bold: true
            color: "#16897e"
            Layout.preferredWidth: 28
        }
        Text {
            text: row.name
            font.pixelSize: 16
            color: "#222222"
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Text {
            text: row.latency === undefined || row.latency === null ? "" : row.latency + " ms"
            font.pixelSize: 13
            color: "#888888"
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
}
