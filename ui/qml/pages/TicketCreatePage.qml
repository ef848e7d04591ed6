import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The work order form ("/work_order_create").
RoutedPage {
    id: page
    property QtObject form: acct.ticketCreate(page)
    readonly property var questions: [
        qsTr("Node connection issue"), qsTr("Static & Exclusive Node issue"), qsTr("Recharge issue"),
        qsTr("App malfunction or improvement suggestions"), qsTr("Customized route consultation"),
        qsTr("Other questions")
    ]

    Rectangle { anchors.fill: parent; color: "#f2f3f5" }
    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            x: 24; y: 24
            width: parent.width - 48
            spacing: 20
            ToolButton {
                text: "\u2190"
                font.pixelSize: 20
                onClicked: if (app.router.canPop()) app.router.pop()
            }
            FormCard {
                FormField {
                    label: "\u2709 " + qsTr("Contact Email")
                    placeholder: qsTr("optional")
                    onEdited: function(t) { page.form.email = t }
                }
                Text { text: "\u2691 " + qsTr("Your trouble"); font.pixelSize: 14; color: "#444444" }
                ComboBox {
                    objectName: "questionBox"
                    Layout.fillWidth: true
                    model: page.questions
                    currentIndex: -1
                    displayText: currentIndex < 0 ? qsTr("Choose your question") : currentText
                    onActivated: function(i) { page.form.question = page.questions[i] }
                }
                Text { text: "\u270E " + qsTr("Describe"); font.pixelSize: 14; color: "#444444" }
                TextArea {
                    objectName: "descriptionField"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 140
                    wrapMode: TextEdit.Wrap
                    text: page.form.description
                    onTextChanged: if (text !== page.form.description) page.form.description = text
                    background: Rectangle { border.color: "#cfd3d8"; radius: 4 }
                }
                Text { Layout.alignment: Qt.AlignRight; text: page.form.description.length + "/600"; color: "#888888"; font.pixelSize: 12 }
                Button {
                    objectName: "submitButton"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 48
                    enabled: page.form.submitEnabled
                    text: qsTr("Submit Work Order")
                    onClicked: page.form.submit()
                }
            }
        }
    }

    NoticeDialog {
        objectName: "ticketCreatedDialog"
        visible: page.form.createdDialog
        title: qsTr("Submit Success")
        message: qsTr("Work order created successfully!\nYou can communicate with us on [My Work Order]!")
        buttons: [{ name: "ok", text: qsTr("I Know") }]
        onClicked: page.form.acknowledge()
    }
}
