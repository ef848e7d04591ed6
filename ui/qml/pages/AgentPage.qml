import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The agent page: the agent's totals and the figures of today and of the
// month, as the service reports them.
RoutedPage {
    id: page
    property QtObject agent: acct.agent(page)
    readonly property var detail: agent.detail
    readonly property var over: detail.over_view || ({})

    component Figure: ColumnLayout {
        property string label
        property var value
        spacing: 4
        width: 150
        Text { text: label; color: "#777777"; font.pixelSize: 13; wrapMode: Text.Wrap; Layout.fillWidth: true }
        Text { text: value === undefined ? "-" : String(value); font.pixelSize: 22; font.bold: true; color: "#16897e" }
    }
    component Period: Rectangle {
        property string title
        property var stats: ({})
        Layout.fillWidth: true
        implicitHeight: periodRow.implicitHeight + 56
        radius: 10
        color: "#ffffff"
        Text { x: 16; y: 12; text: title; font.bold: true; font.pixelSize: 15 }
        Flow {
            id: periodRow
            x: 16; y: 40
            width: parent.width - 32
            spacing: 16
            Figure { label: qsTr("New users"); value: stats.new_slave }
            Figure { label: qsTr("Orders"); value: stats.order }
            Figure { label: qsTr("Amount"); value: stats.money === undefined ? undefined : (stats.money / 100).toFixed(2) }
        }
    }

    Rectangle { anchors.fill: parent; color: "#f2f3f5" }
    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ColumnLayout {
            id: column
            x: 24; y: 24
            width: parent.width - 48
            spacing: 16
            visible: page.detail.over_view !== undefined
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: overRow.implicitHeight + 56
                radius: 10
                color: "#ffffff"
                Text { x: 16; y: 12; text: qsTr("Overview"); font.bold: true; font.pixelSize: 15 }
                Flow {
                    id: overRow
                    x: 16; y: 40
                    width: parent.width - 32
                    spacing: 16
                    Figure { objectName: "agentUsers"; label: qsTr("Users brought in"); value: page.over.slave_count }
                    Figure { label: qsTr("VIP users"); value: page.over.vip_count }
                    Figure { label: qsTr("Awaiting settlement"); value: page.over.pending_money === undefined ? undefined : (page.over.pending_money / 100).toFixed(2) }
                }
            }
            Period { title: qsTr("Today"); stats: page.detail.today || ({}) }
            Period { title: qsTr("This month"); stats: page.detail.month || ({}) }
        }
    }
}
