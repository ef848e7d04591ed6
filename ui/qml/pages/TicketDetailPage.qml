import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// One work order with its thread ("/work_order_desc"): reply and close.
RoutedPage {
    id: page
    routeName: "/work_order_list"
    property QtObject detail: acct.ticketDetail(page, (entry.query || {}).param || "")
    readonly property var order: detail ? detail.order : ({})
    actions: [
        Component {
            ToolButton {
                objectName: "refreshButton"
                text: "\u21BB " + qsTr("Refresh")
                palette.buttonText: "#ffffff"
                onClicked: if (page.detail) page.detail.reload()
            }
        }
    ]

    Rectangle { anchors.fill: parent; color: "#f2f3f5" }
    Text {
        visible: !page.detail
        anchors.centerIn: parent
        text: qsTr("Page not found")
        font.pixelSize: 20
    }
    ColumnLayout {
        visible: page.detail !== null
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        RowLayout {
            ToolButton { text: "\u2190"; font.pixelSize: 20; onClicked: if (app.router.canPop()) app.router.pop() }
            Item { Layout.fillWidth: true }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 24
            radius: 10
            color: "#ffffff"
            RowLayout {
                id: header
                x: 12; y: 12
                width: parent.width - 24
                ColumnLayout {
                    Layout.fillWidth: true
                    Text { Layout.fillWidth: true; text: qsTr("Time") + ": " + page.order.timeText; wrapMode: Text.Wrap; maximumLineCount: 2; font.pixelSize: 13; color: "#666666" }
                    Text { text: qsTr("Order number") + ":" + page.order.id; font.pixelSize: 13; color: "#666666" }
                    Text { Layout.fillWidth: true; text: qsTr("Issue") + ": " + page.order.title; wrapMode: Text.Wrap; maximumLineCount: 2; font.pixelSize: 14 }
                }
                ColumnLayout {
                    Text { objectName: "detailStatus"; text: qsTr("Status") + ": " + page.order.status; color: "#16897e"; font.pixelSize: 14 }
                    Button {
                        objectName: "closeOrderButton"
                        visible: page.detail !== null && !page.detail.closed
                        text: "\u2715 " + qsTr("Close Work Order")
                        onClicked: page.detail.close()
                    }
                }
            }
        }
        ListView {
            id: thread
            objectName: "thread"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10
            clip: true
            model: page.detail ? page.detail.thread : []
            onDragEnded: if (contentY < -60 && page.detail) page.detail.reload()
            delegate: ColumnLayout {
                required property var modelData
                width: ListView.view.width
                spacing: 4
                Text {
                    Layout.alignment: modelData.own ? Qt.AlignRight : Qt.AlignLeft
                    text: modelData.own ? modelData.timeText + " \u263A" : "\u2605 " + modelData.timeText
                    font.pixelSize: 12
                    color: "#888888"
                }
                Rectangle {
                    Layout.alignment: modelData.own ? Qt.AlignRight : Qt.AlignLeft
                    Layout.maximumWidth: thread.width * 0.75
                    implicitWidth: Math.min(bubble.implicitWidth + 24, thread.width * 0.75)
                    implicitHeight: bubble.implicitHeight + 20
                    radius: 10
                    color: modelData.own ? "#16897e" : "#e6e8eb"
                    // The square corner on the sender's side.
                    Rectangle {
                        width: 10; height: 10
                        color: parent.color
                        anchors.top: parent.top
                        anchors.right: modelData.own ? parent.right : undefined
                        anchors.left: modelData.own ? undefined : parent.left
                    }
                    Text {
                        id: bubble
                        x: 12; y: 10
                        width: Math.min(implicitWidth, thread.width * 0.75 - 24)
                        text: modelData.content
                        wrapMode: Text.Wrap
                        color: modelData.own ? "#ffffff" : "#000000"
                        font.pixelSize: 14
                    }
                }
            }
        }
        RowLayout {
            visible: page.detail !== null && !page.detail.closed
            Layout.fillWidth: true
            ColumnLayout {
                Layout.fillWidth: true
                TextArea {
                    objectName: "replyField"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 70
                    wrapMode: TextEdit.Wrap
                    text: page.detail ? page.detail.reply : ""
                    onTextChanged: if (page.detail && text !== page.detail.reply) page.detail.reply = text
                    background: Rectangle { color: "#ffffff"; border.color: "#cfd3d8"; radius: 4 }
                }
                Text { Layout.alignment: Qt.AlignRight; text: (page.detail ? page.detail.reply.length : 0) + "/600"; color: "#888888"; font.pixelSize: 12 }
            }
            Button {
                objectName: "sendButton"
                text: "\u27A4"
                enabled: page.detail !== null && page.detail.sendEnabled
                onClicked: page.detail.send()
            }
        }
    }
}
