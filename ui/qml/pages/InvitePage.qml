import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The invitation page: the user's invitation code and the rules; the copy
// button copies the whole share text.
RoutedPage {
    id: page
    Rectangle { anchors.fill: parent; color: "#f2f3f5" }
    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth
            spacing: 16
            Rectangle {
                Layout.fillWidth: true
                Layout.margins: 16
                implicitHeight: code.implicitHeight + 40
                radius: 12
                border.color: "#2f80ed"
                border.width: 2
                ColumnLayout {
                    id: code
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 12
                    Text { text: qsTr("My Invite Code"); font.pixelSize: 15 }
                    Text {
                        objectName: "inviteCode"
                        text: app.user.account.inviter || ""
                        font.pixelSize: 28
                        font.bold: true
                        color: "#2f80ed"
                    }
                    Button {
                        objectName: "copyInvite"
                        Layout.fillWidth: true
                        implicitHeight: 48
                        text: qsTr("Copy Invite Code")
                        onClicked: pages.copyWithNotice(pages.inviteText())
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                implicitHeight: rules.implicitHeight + 40
                radius: 12
                Text {
                    id: rules
                    anchors.fill: parent
                    anchors.margins: 20
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    color: "#444444"
                    text: qsTr("Invitation rule description: \n. 1 After downloading and installing, friends need to fill in the invitation code of the inviter on the [Me - Account Binding] page. The binding will take effect after successful binding. \n. 2 Account binding only occurs once, please remind friends. \n. 3 After successful binding, both the inviter and invited friends will receive a 3-day 10G traffic benefit.")
                }
            }
        }
    }
}
