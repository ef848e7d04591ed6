import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The store's dialogs: the bind-e-mail prompt, the VIP-expired notice and
// the month count of a dedicated line (purchase from 3, renewal from 1).
Item {
    id: dialogs
    required property QtObject store
    property bool renewal: false
    readonly property string kind: store.dialog !== undefined ? store.dialog : ""
    signal confirmed()

    onKindChanged: {
        bind.visible = kind === "bindEmail";
        expired.visible = kind === "vipExpired";
        months.visible = kind === "months";
    }

    NoticeDialog {
        id: bind
        objectName: "bindEmailDialog"
        title: " " + qsTr("Notify")
        message: " " + qsTr("For the security of your account, we suggest that you bind a commonly used email address")
        buttons: [{ name: "bind", text: qsTr("Go Bind") }, { name: "ignore", text: qsTr("Ignore") }]
        onClicked: function(name) {
            if (name === "bind") {
                app.router.push("/user_bind_account");
            } else {
                close();
                dialogs.store.ignoreBindEmail();
            }
        }
        onClosed: if (dialogs.store.dialog === "bindEmail") dialogs.store.dialog = ""
    }
    NoticeDialog {
        id: expired
        objectName: "vipExpiredDialog"
        title: " " + qsTr("Notify")
        message: " " + qsTr("The flow package is only available for supplementing data within the validity period of the VIP package and cannot be used independently! Your VIP package has expired. You can directly purchase a VIP package to continue using the service!")
        buttons: [{ name: "ok", text: qsTr("I Know") }]
        onClicked: close()
        onClosed: if (dialogs.store.dialog === "vipExpired") dialogs.store.dialog = ""
    }
    NoticeDialog {
        id: months
        objectName: "monthDialog"
        title: qsTranslate("Store", "Static & Exclusive")
        message: qsTr("Choose your purchase duration")
        buttons: [{ name: "ok", text: qsTr("Ok") }, { name: "cancel", text: qsTr("Cancle") }]
        SpinBox {
            objectName: "monthStepper"
            Layout.alignment: Qt.AlignHCenter
            from: dialogs.renewal ? 1 : 3
            to: 12
            value: dialogs.store.monthCount
            onValueModified: dialogs.store.monthCount = value
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: "#888888"
            font.pixelSize: 13
            text: qsTr("Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line package can be purchased starting from 3 months.")
        }
        onClicked: function(name) {
            if (name === "ok") {
                close();
                dialogs.confirmed();
                if (!dialogs.renewal) dialogs.store.confirmMonths();
            } else {
                close();
            }
        }
        onClosed: if (dialogs.store.dialog === "months") dialogs.store.dialog = ""
    }
}
