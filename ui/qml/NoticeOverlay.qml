import QtQuick
import QtQuick.Controls

// The one notice above all pages: the loading overlay (spinner or error
// icon beside its text), the information, success and error notices, or a
// centred toast.
Item {
    id: overlay
    required property QtObject notices
    visible: notices.kind !== ""

    MouseArea {
        anchors.fill: parent
        enabled: overlay.notices.kind === "loading"
        onClicked: overlay.notices.tap()
    }

    Rectangle {
        objectName: "notice"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, Math.max(160, row.implicitWidth + 40))
        height: row.implicitHeight + 32
        radius: 10
        color: "#dd222222"

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 10
            BusyIndicator {
                visible: overlay.notices.kind === "loading" && overlay.notices.icon === ""
                running: visible
                width: 28
                height: 28
            }
            Text {
                visible: overlay.notices.icon === "error" || overlay.notices.kind === "success"
                         || overlay.notices.kind === "info"
                text: overlay.notices.icon === "error" ? "\u2716"
                      : overlay.notices.kind === "success" ? "\u2714" : "\u2139"
                color: overlay.notices.icon === "error" ? "#ff6b6b" : "#ffffff"
                font.pixelSize: 22
            }
            Text {
                objectName: "noticeText"
                text: overlay.notices.text
                color: "#ffffff"
                font.pixelSize: 16
                wrapMode: Text.Wrap
                width: Math.min(implicitWidth, overlay.width - 140)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
