import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The launch page: provisioning, the minimum wait and the sign-in with the
// stored token; without a session the landing choices: login,
// registration, or the device account ("Visitor Model").
Rectangle {
    id: page
    objectName: "launchPage"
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
            // A globe: the outline, two parallels and two meridians.
            Canvas {
                anchors.fill: parent
                anchors.margins: 22
                onPaint: {
                    const c = getContext("2d");
                    const w = width, h = height;
                    c.strokeStyle = "#ffffff";
                    c.lineWidth = 3;
                    c.beginPath(); c.ellipse(0, 0, w, h); c.stroke();
                    c.beginPath(); c.ellipse(w * 0.28, 0, w * 0.44, h); c.stroke();
                    c.beginPath(); c.moveTo(w / 2, 0); c.lineTo(w / 2, h); c.stroke();
                    c.beginPath(); c.moveTo(0, h / 2); c.lineTo(w, h / 2); c.stroke();
                    c.beginPath(); c.moveTo(w * 0.1, h * 0.25); c.lineTo(w * 0.9, h * 0.25); c.stroke();
                    c.beginPath(); c.moveTo(w * 0.1, h * 0.75); c.lineTo(w * 0.9, h * 0.75); c.stroke();
                }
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
                linkColor: "#ffe08a"
                text: qsTr("skip registration ,I want to try first ,GO ")
                      + "<a href=\"visitor\"><b><big>【 "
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
