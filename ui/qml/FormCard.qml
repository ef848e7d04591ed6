import QtQuick
import QtQuick.Layouts

// The white card with rounded corners that holds a form, at most 640 wide.
Rectangle {
    id: card
    default property alias fields: column.data
    Layout.alignment: Qt.AlignHCenter
    Layout.fillWidth: true
    Layout.maximumWidth: 640
    implicitHeight: column.implicitHeight + 40
    radius: 12
    color: "#ffffff"
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16
    }
}
