import QtQuick
import QtQuick.Controls

// The dialogs a refused sign-in opens: `kind` is "device", "restricted",
// "region", "version" or "deviceAccount"; `accepted()` runs for the
// device-account notice's "I Know". Setting `kind` to "" closes them.
Item {
    id: dialogs
    property string kind: ""
    signal closed()
    signal accepted()
    readonly property var contacts: acct.contacts()
    onKindChanged: kind !== "" ? dialog.open() : dialog.close()
    Component.onCompleted: if (kind !== "") dialog.open()

    NoticeDialog {
        id: dialog
        objectName: "signInDialog"
        icon: "error"
        outsideCloses: dialogs.kind === "region" || dialogs.kind === "device" || dialogs.kind === "version"
        title: dialogs.kind === "region" ? qsTr("Use Limited")
             : dialogs.kind === "restricted" ? qsTr("Account Limited")
             : dialogs.kind === "device" ? qsTr("Device Limited")
             : dialogs.kind === "version" ? qsTr("Version Too Old") : qsTr("Notify")
        message: dialogs.kind === "region" ? qsTr("We’ve detected that you’re accessing our service from an unsupported region. If you’re using a proxy tool, please disable it and try again.")
               : dialogs.kind === "restricted" ? qsTr("Your account has been restricted from use. For more information, you can contact us!")
                   + "\n" + qsTr("Email") + ":" + dialogs.contacts.email + "\nTelegram:" + dialogs.contacts.telegram
               : dialogs.kind === "device" ? qsTr("The number of devices logged into your account exceeds the limit")
               : dialogs.kind === "version" ? qsTr("Your app version is too old. Please download the latest version from our official website.")
               : qsTr("This device has registered an account before and will log in with the old account")
        buttons: [{ name: dialogs.kind === "version" ? "site" : "ok",
                    text: dialogs.kind === "version" ? qsTr("Go official website") : qsTr("I Know") }]
        onClosed: dialogs.closed()
        onClicked: function(name) {
            if (name === "site") {
                acct.openOfficialSite();
            } else if (dialogs.kind === "region" || dialogs.kind === "device") {
                app.quitApp();
            } else if (dialogs.kind === "deviceAccount") {
                dialogs.accepted();
            } else {
                dialog.close();
            }
        }
    }
}
