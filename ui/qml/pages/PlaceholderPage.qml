import QtQuick
import QtQuick.Layouts
import ".."

// A routed page that is not built yet: its title in the frame.
RoutedPage {
    id: page
    RouteTitle { id: titles }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 12
        Text {
            objectName: "pageTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: titles.of(page.entry.title)
            font.pixelSize: 26
            font.bold: true
            color: "#222222"
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: page.entry.path
            font.pixelSize: 14
            color: "#888888"
            wrapMode: Text.WrapAnywhere
        }
    }
}
