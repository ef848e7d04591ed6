import QtQuick
import QtQuick.Controls

// A routed page in its frame: the side menu layout with the title bar, whose
// leading element opens the drawer when the menu is not beside the page.
SideMenuLayout {
    id: page
    property var entry: ({})
    property list<Component> actions
    routeName: entry.path || ""
    header: PageTitleBar {
        actions: page.actions
        leading: page.permanentMenu ? null : menuButton
    }

    Component {
        id: menuButton
        Text {
            objectName: "menuButton"
            text: "\u2630"
            color: "#ffffff"
            font.pixelSize: 26
            MouseArea {
                anchors.fill: parent
                anchors.margins: -8
                cursorShape: Qt.PointingHandCursor
                onClicked: page.openMenu()
            }
        }
    }
}
