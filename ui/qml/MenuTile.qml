import QtQuick
import QtQuick.Layouts

// One row of the side menu: icon and label, blue when selected.
Rectangle {
    id: tile
    property string icon
    property string label
    property string trailing
    property bool selected: false
    property bool dimmed: false
    property int indent: 0
    signal clicked()
    implicitHeight: Math.max(48, labelText.implicitHeight + 20)
    color: selected ? "#2f80ed" : (area.containsMouse ? "#2a3846" : "transparent")

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16 + tile.indent
        anchors.rightMargin: 12
        spacing: 12
        Text {
            text: tile.icon
            font.pixelSize: 18
            color: tile.dimmed ? "#9aa5b1" : "#ffffff"
            Layout.preferredWidth: 20
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            id: labelText
            text: tile.label
            font.pixelSize: 18
            color: tile.dimmed ? "#9aa5b1" : "#ffffff"
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Text {
            visible: tile.trailing !== ""
            text: tile.trailing
            font.pixelSize: 14
            color: "#9aa5b1"
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.clicked()
    }
}
