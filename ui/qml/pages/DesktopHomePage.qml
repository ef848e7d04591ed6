import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The desktop home: the line list, with settings, refresh and quick
// connect in the title bar.
RoutedPage {
    id: page
    actions: [
        Component { TitleAction { objectName: "settingsAction"; label: qsTr("Setting"); onClicked: app.router.push("/settings") } },
        Component { TitleAction { objectName: "refreshAction"; label: qsTr("Refresh"); onClicked: pages.refreshLines(page) } },
        Component {
            TitleAction {
                objectName: "quickAction"
                visible: app.lines.revision >= 0 && pages.quickLineShown()
                label: qsTr("Quickly Connect")
                onClicked: pages.quickConnect(page)
            }
        }
    ]
    Component.onCompleted: dialogs.start()

    LineList {
        id: list
        anchors.fill: parent
    }
    HomeDialogs {
        id: dialogs
        desktop: true
        shell: page
    }
    Connections {
        target: pages
        function onPlanDialog(name) { if (page.visible && !list.visible) dialogs.planDialog(name); }
    }
}
