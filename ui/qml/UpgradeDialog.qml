import QtQuick
import QtQuick.Controls

// The new-version dialog: the version as its title, the release note as
// its message, "cancel" closes it and "upgrade" opens the download page
// while the dialog stays open. A press outside closes it.
Popup {
    id: dialog
    required property string title
    required property string message
    required property bool chinese
    // Opens the download page; see upgrade_dialog.cpp.
    required property QtObject actions

    modal: true
    dim: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, Overlay.overlay ? Overlay.overlay.width - 48 : 420)
    padding: 24

    background: Rectangle {
        color: "#ffffff"
        radius: 8
    }

    contentItem: Column {
        spacing: 16

        Text {
            objectName: "upgradeTitle"
            width: dialog.availableWidth
            text: dialog.title
            wrapMode: Text.Wrap
            color: "#1a1a1a"
            font.pointSize: 24
            font.weight: Font.Medium
        }

        Text {
            objectName: "upgradeMessage"
            width: dialog.availableWidth
            text: dialog.message
            wrapMode: Text.Wrap
            color: "#333333"
            font.pointSize: 16
        }

        Row {
            anchors.right: parent.right
            spacing: 8

            Button {
                objectName: "cancelButton"
                text: dialog.chinese ? "取消" : "Cancle"
                flat: true
                onClicked: dialog.close()
            }

            Button {
                objectName: "upgradeButton"
                text: dialog.chinese ? "升级" : "upgrade"
                flat: true
                onClicked: dialog.actions.upgrade()
            }
        }
    }
}
