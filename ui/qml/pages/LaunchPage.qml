import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The launch page: provisioning, the minimum wait and the sign-in with the
// stored token; without a session the landing choices.
Rectangle {
    id: page
    property var entry: ({})
    property QtObject launch: null
    color: "#16897e"

    Component.onCompleted: launch = app.startLaunch(page)

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 16

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 88
            height: 88
            radius: 20
            color: "#ffffff"
            Text {
                anchors.centerIn: parent
                text: "Z"
                font.pixelSize: 52
                font.bold: true
                color: "#16897e"
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Zorvik"
            color: "#ffffff"
            font.pixelSize: 30
            font.bold: true
        }
        Button {
            objectName: "loginButton"
            visible: page.launch !== null && page.launch.showLanding
            Layout.fillWidth: true
            text: qsTr("Login")
            onClicked: app.router.push("/login")
        }
        Button {
            objectName: "registerButton"
            visible: page.launch !== null && page.launch.showLanding
            Layout.fillWidth: true
            text: qsTr("Register")
            onClicked: app.router.push("/regist")
        }
        Text {
            objectName: "networkFailed"
            visible: page.launch !== null && page.launch.networkFailed
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("Network Error")
            color: "#ffe08a"
            font.pixelSize: 16
        }
    }

    // The sign-in reply's dialogs; their full forms come with the sign-in
    // dialogs. An unsupported region ends the application.
    Dialog {
        id: dialog
        objectName: "launchDialog"
        anchors.centerIn: parent
        modal: true
        width: Math.min(page.width - 48, 400)
        visible: page.launch !== null && page.launch.dialog !== ""
        title: page.launch === null ? "" : page.launch.dialog === "restricted" ? qsTr("Account restricted")
               : page.launch.dialog === "region" ? qsTr("Unsupported region") : qsTr("Version too old")
        standardButtons: Dialog.Ok
        onAccepted: if (page.launch.dialog === "region") app.quitApp()
    }
}
