import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The user centre lists: announcements, coupons with their redemption,
// and purchase records; each with Refresh.
RoutedPage {
    id: page
    readonly property string kind: entry.page === "AnnouncementPage" ? "announcements"
                                 : entry.page === "CouponPage" ? "coupons" : "records"
    property QtObject list: acct.centreList(page, kind)
    actions: [
        Component {
            ToolButton {
                objectName: "refreshButton"
                text: "\u21BB " + qsTr("Refresh")
                palette.buttonText: "#ffffff"
                onClicked: page.list.refresh()
            }
        }
    ]

    Rectangle { anchors.fill: parent; color: "#f2f3f5" }

    ColumnLayout {
        objectName: "emptyList"
        visible: page.list.items.length === 0
        anchors.horizontalCenter: parent.horizontalCenter
        y: page.kind === "coupons" ? 0 : 100
        width: parent.width - 48
        Text {
            visible: page.kind === "announcements"
            Layout.alignment: Qt.AlignHCenter
            text: "\u2709"
            font.pixelSize: 40
        }
        Text {
            Layout.fillWidth: true
            Layout.preferredHeight: page.kind === "coupons" ? 50 : implicitHeight
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            font.pixelSize: 16
            color: "#666666"
            text: page.kind === "announcements" ? qsTr("No Announcements")
                  : page.kind === "coupons" ? qsTr("You don't have a coupon right now") : qsTr("No Record")
        }
    }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        clip: true
        model: page.list.items
        delegate: Loader {
            required property var modelData
            width: ListView.view.width
            sourceComponent: page.kind === "announcements" ? announcement
                             : page.kind === "coupons" ? coupon : record
            property var item: modelData
        }
    }

    Component {
        id: announcement
        Rectangle {
            readonly property var a: parent ? parent.item : ({})
            readonly property bool open: page.list.expanded.indexOf(a.id) >= 0
            height: column.implicitHeight + 24
            radius: 10
            color: "#ffffff"
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutCubic } }
            ColumnLayout {
                id: column
                x: 12; y: 12
                width: parent.width - 24
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Rectangle {
                        width: 24; height: 24; radius: 12
                        color: "#16897e"
                        Text { anchors.centerIn: parent; text: a.position; color: "#ffffff"; font.pixelSize: 12 }
                    }
                    Text { Layout.fillWidth: true; text: a.title; font.bold: true; font.pixelSize: 15; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight }
                    Text { text: a.dateText; font.pixelSize: 12; color: "#888888" }
                    Text { text: "\u25BE"; font.pixelSize: 16; rotation: open ? 180 : 0; Behavior on rotation { NumberAnimation { duration: 200 } } }
                }
                Rectangle { visible: open; Layout.fillWidth: true; height: 1; color: "#e3e6ea" }
                Text {
                    Layout.fillWidth: true
                    Layout.leftMargin: open ? 0 : 32
                    text: a.content
                    wrapMode: Text.Wrap
                    maximumLineCount: open ? 1000 : 2
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    color: "#444444"
                }
            }
            MouseArea { anchors.fill: parent; onClicked: page.list.toggle(a.id) }
        }
    }

    Component {
        id: coupon
        Rectangle {
            readonly property var c: parent ? parent.item : ({})
            height: column.implicitHeight + 24
            radius: 10
            color: "#ffffff"
            ColumnLayout {
                id: column
                x: 12; y: 12
                width: parent.width - 24
                spacing: 6
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.StyledText
                    wrapMode: Text.Wrap
                    font.pixelSize: 15
                    text: "<b>" + c.name + "</b> (<font color=\"" + (c.open ? "#e65100" : "#999999") + "\">" + c.label + "</font>)"
                }
                Text { visible: c.moneyText !== ""; text: c.moneyText + qsTr("Dollar"); font.pixelSize: 14 }
                Text { visible: c.moneyText === "" && c.time > 0; text: c.time + qsTr("day's VIP"); font.pixelSize: 14 }
                Text { visible: c.moneyText === ""; text: qsTr("Traffic Flow") + ":" + c.trafficText; font.pixelSize: 14 }
                RowLayout {
                    Layout.fillWidth: true
                    Text { visible: c.expiry !== ""; text: qsTr("expiry date:") + c.expiry; font.pixelSize: 12; color: "#888888" }
                    Item { Layout.fillWidth: true }
                    Text {
                        objectName: "convert:" + c.id
                        visible: c.open === true
                        text: qsTr("Convert") + ">>"
                        color: "#16897e"
                        font.pixelSize: 14
                        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: page.list.redeem(c.id) }
                    }
                }
            }
        }
    }

    Component {
        id: record
        ColumnLayout {
            readonly property var r: parent ? parent.item : ({})
            spacing: 6
            Text { Layout.fillWidth: true; text: qsTr("buy") + ": " + r.package_name; font.pixelSize: 15; wrapMode: Text.Wrap }
            Text { text: qsTr("Price") + ": " + r.priceText + qsTr("Dollar"); font.pixelSize: 14 }
            RowLayout {
                Layout.fillWidth: true
                Text { text: r.dateText; font.pixelSize: 12; color: "#888888" }
                Item { Layout.fillWidth: true }
                Text { text: qsTranslate("Records", "Order number") + ": " + r.number; font.pixelSize: 12; color: "#666666" }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: "#d0d4d9" }
        }
    }
}
