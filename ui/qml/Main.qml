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
        "ErrorPage": "pages/ErrorPage.qml",
        "LoginPage": "pages/SignInPage.qml",
        "RegisterPage": "pages/SignInPage.qml",
        "BindEmailPage": "pages/AccountPage.qml",
        "ChangeEmailPage": "pages/AccountPage.qml",
        "ChangeNicknamePage": "pages/AccountPage.qml",
        "ChangePasswordPage": "pages/AccountPage.qml",
        "MarketPage": "pages/MarketPage.qml",
        "SpecialLinePage": "pages/SpecialLinePage.qml",
        "TicketCreatePage": "pages/TicketCreatePage.qml",
        "TicketListPage": "pages/TicketListPage.qml",
        "TicketDetailPage": "pages/TicketDetailPage.qml",
        "AnnouncementPage": "pages/CentreListPage.qml",
        "CouponPage": "pages/CentreListPage.qml",
        "ProfitRecordPage": "pages/CentreListPage.qml",
        "AgentPage": "pages/AgentPage.qml",
        "LinesPage": "pages/LinesPage.qml",
        "SettingsPage": "pages/SettingsPage.qml",
        "AboutUsPage": "pages/AboutUsPage.qml",
        "CommonIssuePage": "pages/CommonIssuePage.qml",
        "InvitePage": "pages/InvitePage.qml",
        "DocumentPage": "pages/DocumentPage.qml"
    })

    // One item per stack entry, made when its entry comes and destroyed when
    // it goes: the pages below the top keep their state.
    Repeater {
        objectName: "pageStack"
        model: app.router.pages
        delegate: Loader {
            id: pageLoader
            required property int index
            required property var entry
            anchors.fill: parent
            visible: index === app.router.depth - 1
            Component.onCompleted: setSource(root.pageFiles[entry.page] || "pages/PlaceholderPage.qml",
                                             { "entry": entry })
        }
    }

    // The account deletion, asked for by the Me tab and the side menu.
    Connections {
        target: app
        function onAccountDeletionRequested() { deletion.open(); }
    }
    NoticeDialog {
        id: deletion
        objectName: "deletionDialog"
        property QtObject work: acct.accountDeletion(deletion)
        icon: "info"
        title: qsTr("Notify")
        message: qsTr("After logging out of the account, it will be permanently deleted, and other devices that have already logged in to this account will also be unable to continue using it!")
        buttons: [{ name: "cancel", text: qsTr("Cancle") }, { name: "delete", text: qsTr("I Know") }]
        onClicked: function(name) { name === "delete" ? work.start() : close(); }
        Connections {
            target: deletion.work
            function onDone() { deletion.close(); }
        }
    }

    NoticeOverlay {
        anchors.fill: parent
        notices: app.notices
    }
}
