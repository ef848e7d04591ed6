import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The launch page: provisioning, the minimum wait and the sign-in with the
// stored token; without a session the landing choices: login,
// registration, or the device account ("Visitor Model").
Rectangle {
    id: page
    property var entry: ({})
    property QtObject launch: null
    property string hostText: ""
    color: "#16897e"

    Component.onCompleted: launch = app.startLaunch(page)

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Item { Layout.fillHeight: true }
        Text {
            Layout.alignment: Qt.AlignHCenter
            // "Zorvik" under the Chinese localization, "zorvik" otherwise.
            text: app.locale === "zh" ? "Zorvik" : "zorvik"
            color: "#ffffff"
            font.pixelSize: 34
            font.bold: true
        }
        // The earth picture; after a failed sign-in a tap opens the
        // server-unreachable dialog.
        Rectangle {
            objectName: "landingImage"
            Layout.alignment: Qt.AlignHCenter
            width: 150
            height: 150
            radius: 75
            color: "#1fa99b"
            border.color: "#ffffff"
            border.width: 3
            Text {
                anchors.centerIn: parent
                text: "\u{1F30F}"
                font.pixelSize: 84
            }
            MouseArea {
                anchors.fill: parent
                onClicked: if (page.launch !== null && page.launch.networkFailed) unreachable.open()
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("SAFE,STABLE,FAST")
            color: "#ffffff"
            font.italic: true
            font.pixelSize: 18
        }
        Item { Layout.fillHeight: true }

        ColumnLayout {
            visible: page.launch !== null && page.launch.showLanding
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(page.width - 48, 360)
            spacing: 12
            Button {
                objectName: "loginButton"
                Layout.fillWidth: true
                text: qsTr("Accout Login")
                onClicked: app.router.push("/login")
            }
            Button {
                objectName: "registerButton"
                Layout.fillWidth: true
                text: qsTr("Regist Account")
                onClicked: app.router.push("/regist")
            }
            Text {
                objectName: "visitorLink"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: "#ffffff"
                font.pixelSize: 14
                textFormat: Text.StyledText
                text: qsTr("skip registration ,I want to try first ,GO ")
                      + "<a href=\"visitor\" style=\"color:#ffe08a;text-decoration:none\"><b><big>【 "
                      + qsTr("Visitor Model") + " 】</big></b></a>"
                onLinkActivated: acct.deviceAccount(page.launch)
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }
        Item { Layout.preferredHeight: 24 }
    }

    SignInDialogs {
        kind: page.launch !== null ? page.launch.dialog : ""
        onClosed: if (page.launch !== null) page.launch.setDialog("")
    }

    NoticeDialog {
        id: unreachable
        objectName: "unreachableDialog"
        readonly property var contacts: acct.contacts()
        title: qsTr("Network Error")
        message: qsTr("Connection to server failed ") + "\n"
                 + qsTr("1:Please check if your local network is functioning properly") + "\n"
                 + qsTr("2:Contact us via email or Telegram customer service to obtain a new server address ") + "\n"
                 + qsTr("3Customer service email: ") + contacts.email + " \n"
                 + qsTr("4:Telegram: ") + contacts.telegram
        buttons: [{ name: "ok", text: qsTr("Ok") }, { name: "cancel", text: qsTr("Cancle") }]
        onClicked: function(name) {
            close();
            if (name === "ok") hostDialog.open();
        }
    }

    NoticeDialog {
        id: hostDialog
        objectName: "hostDialog"
        outsideCloses: true
        title: qsTr("Please contact customer service to obtain the latest address")
        buttons: [{ name: "ok", text: qsTr("Ok") }, { name: "cancel", text: qsTr("Cancle") }]
        TextField {
            objectName: "hostField"
            Layout.fillWidth: true
            placeholderText: qsTr("newest server host")
            text: page.hostText
            onTextEdited: page.hostText = text
        }
        onClicked: function(name) {
            if (name === "cancel") close();
            else acct.submitResolveHost(page.hostText);
        }
    }
}
