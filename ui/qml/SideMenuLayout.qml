import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The frame of every routed page: wider than 640 the side menu (240 wide)
// stands beside the page; otherwise it is the page's drawer.
Item {
    id: layout
    property string routeName: ""
    property Component header: null
    default property alias body: bodyArea.data
    readonly property bool permanentMenu: width > 640 || isNaN(width)

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            objectName: "permanentMenu"
            active: layout.permanentMenu
            visible: active
            Layout.preferredWidth: 240
            Layout.fillHeight: true
            sourceComponent: SideMenu { routeName: layout.routeName }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Loader {
                Layout.fillWidth: true
                active: layout.header !== null
                visible: active
                sourceComponent: layout.header
            }
            Item {
                id: bodyArea
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
            }
        }
    }

    // The drawer form: opened from the menu button the title bars carry.
    function openMenu() { drawer.open(); }

    Drawer {
        id: drawer
        objectName: "menuDrawer"
        width: 240
        height: layout.height
        interactive: !layout.permanentMenu
        SideMenu {
            anchors.fill: parent
            routeName: layout.routeName
            onNavigated: drawer.close()
        }
    }
}
