import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The user's work orders ("/work_order_list"); a tap opens the thread.
RoutedPage {
    id: page
    objectName: "ticketListPage"
    property QtObject list: acct.ticketList(page)
    actions: [
        Component {
            ToolButton {
                objectName: "refreshButton"
                text: "\u21BB " + qsTr("Refresh")
                palette.buttonText: "#ffffff"
                onClicked: page.list.refresh()
            }
        },
        Component {
            ToolButton {
                objectName: "newOrderButton"
                text: "\u002B " + qsTr("New Order")
                palette.buttonText: "#ffffff"
                onClicked: app.router.push("/work_order_create")
            }
        }
    ]

    Rectangle { anchors.fill: parent; color: "#f2f3f5" }
    ListView {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        clip: true
        model: page.list.orders
        delegate: Rectangle {
            required property var modelData
            required property int index
            objectName: "ticket:" + modelData.id
            width: ListView.view.width
            height: body.implicitHeight + 24
            radius: 10
            color: "#ffffff"
            RowLayout {
                id: body
                x: 12; y: 12
                width: parent.width - 24
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Text { Layout.maximumWidth: 160; text: qsTr("Time") + ": " + modelData.timeText; wrapMode: Text.Wrap; maximumLineCount: 2; font.pixelSize: 13; color: "#666666" }
                        Item { Layout.fillWidth: true }
                        Text { text: qsTr("Order number") + ": " + modelData.id; font.pixelSize: 13; color: "#666666" }
                    }
                    Text { Layout.fillWidth: true; text: qsTr("Issue") + ": " + modelData.title; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; font.pixelSize: 14 }
                    Text { Layout.fillWidth: true; text: qsTranslate("TicketCard", "Describe") + ": " + modelData.form_data; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; font.pixelSize: 14 }
                    Text { objectName: "ticketStatus"; Layout.fillWidth: true; text: qsTr("Status") + ": " + modelData.status; font.pixelSize: 14; color: "#16897e" }
                }
                Text { text: "\u203A"; font.pixelSize: 28; color: "#999999" }
            }
            MouseArea { anchors.fill: parent; onClicked: page.list.open(index) }
        }
    }
}
