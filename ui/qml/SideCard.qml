import QtQuick
import QtQuick.Layouts

// The user card at the bottom of the side menu.
Rectangle {
    id: card
    readonly property var account: app.user.account
    readonly property bool hasAccount: app.user.hasAccount
    readonly property int role: hasAccount ? account.role : -1
    color: "transparent"
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 6

        Text {
            objectName: "sideCardName"
            Layout.fillWidth: true
            text: !card.hasAccount ? "" : card.account.email !== "" ? card.account.email
                  : card.account.nick_name !== "" ? card.account.nick_name : card.account.user_name
            color: "#ffffff"
            font.pixelSize: 18
            maximumLineCount: 2
            wrapMode: Text.WrapAnywhere
            elide: Text.ElideRight
        }
        Text {
            objectName: "sideCardRemain"
            visible: card.role >= 2 && card.role <= 4
            Layout.fillWidth: true
            text: qsTr("Remain") + " :" + card.account.flow + "K (" + app.gigaOf(card.account.flow) + "G)"
            color: "#d0d7de"
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Text {
            visible: card.role >= 2 && card.role <= 4
            Layout.fillWidth: true
            text: qsTr("traffic packets") + " :" + card.account.pflow + "K (" + app.gigaOf(card.account.pflow) + "G)"
            color: "#d0d7de"
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "sideCardVip"
            visible: card.role === 3 || card.role === 4
            Layout.fillWidth: true
            textFormat: Text.StyledText
            text: card.hasAccount && card.account.time < 1
                  ? "<font color='#ff6b6b'>" + qsTr("Your Vip has expired") + "</font>"
                  : qsTr("vip still has") + ":<font color='#f2c94c'>" + (card.hasAccount ? card.account.time : 0)
                    + "</font>" + qsTr(" days to expire")
            color: "#d0d7de"
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Text {
            visible: card.role === 5
            text: qsTr("Account Limited")
            color: "#ff6b6b"
            font.pixelSize: 14
        }
    }
}
