import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal dialog of the account and service pages: an optional icon
// ("error" red outline, "info" red), a bold title, a message or content
// of its own, and a row of buttons. `buttons` holds {name, text}; a press
// gives clicked(name). Closing by a press outside only when allowed.
Popup {
    id: dialog
    property string title: ""
    property string message: ""
    property string icon: ""
    property var buttons: []
    property bool outsideCloses: false
    default property alias content: extra.data
    signal clicked(string name)

    modal: true
    dim: true
    closePolicy: outsideCloses ? (Popup.CloseOnPressOutside | Popup.CloseOnEscape) : Popup.NoAutoClose
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, (parent ? parent.width : 480) - 40)
    padding: 22
    background: Rectangle { color: "#ffffff"; radius: 10 }

    contentItem: ColumnLayout {
        spacing: 14
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Text {
                visible: dialog.icon !== ""
                text: dialog.icon === "error" ? "\u26A0" : "\u24D8"
                color: "#d32f2f"
                font.pixelSize: 26
            }
            Text {
                objectName: "dialogTitle"
                Layout.fillWidth: true
                text: dialog.title
                font.bold: true
                font.pixelSize: 18
                color: "#1a1a1a"
                wrapMode: Text.Wrap
            }
        }
        Text {
            objectName: "dialogMessage"
            visible: dialog.message !== ""
            Layout.fillWidth: true
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 15
            color: "#333333"
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
        }
        Flow {
            Layout.fillWidth: true
            layoutDirection: Qt.RightToLeft
            spacing: 10
            Repeater {
                model: dialog.buttons
                delegate: Button {
                    required property var modelData
                    objectName: "dialogButton:" + modelData.name
                    text: modelData.text
                    onClicked: dialog.clicked(modelData.name)
                }
            }
        }
    }
}
