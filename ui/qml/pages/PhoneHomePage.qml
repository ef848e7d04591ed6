import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The phone home: the line list and the Me tab under a bottom tab bar,
// and the quick-connect button.
RoutedPage {
    id: page
    Component.onCompleted: {
        dialogs.start();
        returnToConnection.start();
    }
    // Back to a running connection a moment after the shell opened.
    Timer {
        id: returnToConnection
        interval: 2000
        onTriggered: if (app.connection.connected && page.visible) app.router.go("/zorvik?type=empty")
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            LineList { id: list }
            MeTab {}
        }
        TabBar {
            id: tabs
            objectName: "homeTabs"
            Layout.fillWidth: true
            TabButton { text: "\u2630 " + qsTr("home") }
            TabButton { text: "\u263a " + qsTr("me") }
        }
    }
    Rectangle {
        objectName: "quickConnectButton"
        visible: app.lines.revision >= 0 && pages.quickLineShown()
        width: 72
        height: 72
        radius: 36
        color: "#16897e"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        anchors.bottomMargin: 64
        Text { anchors.centerIn: parent; text: "\u26a1"; color: "#ffffff"; font.pixelSize: 32 }
        MouseArea { anchors.fill: parent; onClicked: pages.quickConnect(page) }
    }
    HomeDialogs {
        id: dialogs
        desktop: false
        shell: page
    }
    Connections {
        target: pages
        function onPlanDialog(name) { if (page.visible && !list.visible) dialogs.planDialog(name); }
    }
}
