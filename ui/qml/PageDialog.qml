import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A page's dialog: an optional title, a first line, an optional second
// paragraph in a smaller grey font, and a row of buttons. chosen() names
// the button; the dialog closes itself first.
Dialog {
    id: dialog
    property string heading: ""
    property string message: ""
    property string detail: ""
    // [{ "name": ..., "text": ... }]
    property var buttons: []
    property int contentMaxWidth: 360
    property int messageLines: 1000
    signal chosen(string name)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: Math.min(parent ? parent.width - 32 : 400, contentMaxWidth + 48)
    padding: 20
    title: heading
    header: Label {
        visible: dialog.heading !== ""
        text: dialog.heading
        objectName: "dialogTitle"
        font.bold: true
        font.pixelSize: 18
        padding: 20
        bottomPadding: 0
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 10
        Text {
            objectName: "dialogMessage"
            Layout.fillWidth: true
            text: dialog.message
            wrapMode: Text.Wrap
            maximumLineCount: dialog.messageLines
            elide: Text.ElideRight
            font.pixelSize: 15
            color: "#222222"
        }
        Text {
            objectName: "dialogDetail"
            visible: dialog.detail !== ""
            Layout.fillWidth: true
            text: dialog.detail
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: "#888888"
        }
    }

    footer: Flow {
        width: dialog.width
        layoutDirection: Qt.LeftToRight
        padding: 12
        spacing: 8
        Repeater {
            model: dialog.buttons
            delegate: Button {
                required property var modelData
                objectName: "dialogButton:" + modelData.name
                text: modelData.text
                flat: true
                onClicked: {
                    dialog.close();
                    dialog.chosen(modelData.name);
                }
            }
        }
    }
}
