import QtQuick
import QtQuick.Controls

// The app root's view: the router's page stack (the top page shown) and the
// notice overlay above every page. `app` is the app root.
Rectangle {
    id: root
    width: 960
    height: 720
    color: "#ffffff"
    // The connection status, for the host's snapshot option.
    readonly property string statusText: app.connection.status

    // The page file of each routed page that has its own view; every other
    // page shows the placeholder with its route title.
    readonly property var pageFiles: ({
        "LaunchPage": "pages/LaunchPage.qml",
        "DesktopHomePage": "pages/DesktopHomePage.qml",
        "PhoneHomePage": "pages/PhoneHomePage.qml",
        "ConnectionPage": "pages/ConnectionPage.qml",
        "LinesPage": "pages/LinesPage.qml",
        "SettingsPage": "pages/SettingsPage.qml",
        "AboutUsPage": "pages/AboutUsPage.qml",
        "CommonIssuePage": "pages/CommonIssuePage.qml",
        "InvitePage": "pages/InvitePage.qml",
        "DocumentPage": "pages/DocumentPage.qml",
        "ErrorPage": "pages/ErrorPage.qml"
    })

    Repeater {
        model: app.router.stack
        delegate: Loader {
            id: pageLoader
            required property int index
            readonly property var entry: app.router.entry(index)
            anchors.fill: parent
            visible: index === app.router.stack.length - 1
            Component.onCompleted: setSource(root.pageFiles[entry.page] || "pages/PlaceholderPage.qml",
                                             { "entry": entry })
        }
    }

    NoticeOverlay {
        anchors.fill: parent
        notices: app.notices
    }
}
