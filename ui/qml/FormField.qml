import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A labelled input of the account forms, with an optional note under it,
// hidden input for passwords and an optional length counter.
ColumnLayout {
    id: field
    property string label: ""
    property string note: ""
    property string placeholder: ""
    property bool secret: false
    property int maxLength: 32767
    property bool counter: false
    property alias text: input.text
    signal edited(string text)
    spacing: 4
    Layout.fillWidth: true

    Text {
        text: field.label
        font.pixelSize: 14
        color: "#444444"
    }
    TextField {
        id: input
        objectName: "field:" + field.label
        Layout.fillWidth: true
        echoMode: field.secret ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        placeholderText: field.placeholder
        maximumLength: field.maxLength
        onTextEdited: field.edited(text)
    }
    RowLayout {
        Layout.fillWidth: true
        visible: field.note !== "" || field.counter
        Text {
            Layout.fillWidth: true
            text: field.note
            font.pixelSize: 12
            color: "#888888"
            wrapMode: Text.Wrap
        }
        Text {
            visible: field.counter
            text: input.length + "/" + field.maxLength
            font.pixelSize: 12
            color: "#888888"
        }
    }
}
