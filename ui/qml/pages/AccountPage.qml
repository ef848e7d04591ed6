import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The four account pages: bind an e-mail ("/user_bind_account"), change
// the e-mail, the nickname or the password.
RoutedPage {
    id: page
    readonly property string kind: entry.page === "BindEmailPage" ? "bind"
                                 : entry.page === "ChangeEmailPage" ? "email"
                                 : entry.page === "ChangeNicknamePage" ? "name" : "password"
    property QtObject form: acct.accountForm(page, kind)

    Rectangle {
        anchors.fill: parent
        color: "#f2f3f5"
    }
    Flickable {
        anchors.fill: parent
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
                    visible: page.kind === "bind" || page.kind === "email"
                    label: qsTr("Email")
                    text: page.form.email
                    onEdited: function(t) { page.form.email = t }
                }
                FormField {
                    visible: page.kind === "bind" || page.kind === "password"
                    label: qsTr("Password")
                    note: qsTr("6-12 digit numbers with letters")
                    secret: true
                    text: page.form.password
                    onEdited: function(t) { page.form.password = t }
                }
                FormField {
                    visible: page.kind === "bind"
                    label: qsTr("Invite Code")
                    note: qsTr("optional")
                    text: page.form.invite
                    onEdited: function(t) { page.form.invite = t }
                }
                FormField {
                    visible: page.kind === "name"
                    label: qsTr("NikeName")
                    maxLength: 32
                    counter: true
                    text: page.form.nickname
                    onEdited: function(t) { page.form.nickname = t }
                }
                Button {
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 48
                    enabled: page.form.buttonEnabled
                    text: page.kind === "bind" ? qsTr("Bind") : qsTr("Ok")
                    onClicked: page.form.submit()
                }
            }
            FormCard {
                visible: page.kind === "bind"
                Text {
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
