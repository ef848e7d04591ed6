import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The login ("/login") and registration ("/regist") pages: their own title
// bar with a back button, a card with the fields and the submit button.
Rectangle {
    id: page
    objectName: "signInPage"
    property var entry: ({})
    readonly property bool registering: entry.page === "RegisterPage"
    property QtObject form: acct.signInForm(page)
    color: "#f2f3f5"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            color: "#16897e"
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                spacing: 12
                ToolButton {
                    objectName: "backButton"
                    text: "\u2190"
                    font.pixelSize: 22
                    palette.buttonText: "#ffffff"
                    onClicked: if (app.router.canPop()) app.router.pop()
                }
                Text {
                    objectName: "pageTitle"
                    text: qsTr("login")
                    color: "#ffffff"
                    font.pixelSize: 20
                    font.bold: true
                }
                Item { Layout.fillWidth: true }
            }
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 48
            clip: true
            ColumnLayout {
                id: column
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 20

                FormCard {
                    FormField {
                        label: qsTr("Email")
                        text: page.form.email
                        onEdited: function(t) { page.form.email = t }
                    }
                    FormField {
                        label: qsTr("Password")
                        note: qsTr("6-12 digit numbers with letters")
                        secret: true
                        text: page.form.password
                        onEdited: function(t) { page.form.password = t }
                    }
                    FormField {
                        visible: page.registering
                        label: qsTr("Invite Code")
                        note: qsTr("optional")
                        text: page.form.invite
                        onEdited: function(t) { page.form.invite = t }
                    }
                    Button {
                        objectName: "submitButton"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 48
                        enabled: page.form.submitEnabled
                        text: page.registering ? qsTr("Regist Account") : qsTr("login")
                        onClicked: page.registering ? page.form.registerAccount() : page.form.login()
                    }
                }
                FormCard {
                    visible: page.registering
                    Text {
                        objectName: "registerNotes"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: "#1e63c4"
                        font.pixelSize: 14
                        text: qsTr("1: The bound email is only for identity verification, and the official will not send advertising emails\n2: After binding the email, you can use the email to log in to the same account on multiple devices\n3: Please share your account carefully as there is a limit on the number of devices that can be logged in with the same account")
                    }
                }
            }
        }
    }

    SignInDialogs {
        kind: page.form.dialog
        onClosed: page.form.dialog = ""
        onAccepted: page.form.acceptDeviceAccount()
    }
}
