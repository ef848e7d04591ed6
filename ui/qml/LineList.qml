import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The line catalogue: the dedicated lines, one section per shared-line
// group with its ping button, and the dedicated-line teaser. A tapped card
// runs the plan check and opens the connection page.
ScrollView {
    id: scroll
    contentWidth: availableWidth

    Component.onCompleted: pages.loadLinesIfEmpty(scroll)
    Connections {
        target: pages
        function onPlanDialog(name) { if (scroll.visible) plans.show(name); }
    }
    PlanDialogs { id: plans; objectName: "planDialogs" }
    // The section's own name; the menu calls the user's lines otherwise.
    readonly property string specialTitle: app.locale === "zh" ? "\u5b9a\u5236\u4e13\u7ebf" : "Static & Exclusive"

    component SectionHeader: Rectangle {
        id: header
        property string title
        property bool pingable: false
        signal ping()
        Layout.fillWidth: true
        implicitHeight: 40
        color: "#e3f1ef"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            Text {
                Layout.fillWidth: true
                text: header.title
                font.bold: true
                font.pixelSize: 15
                color: "#16897e"
                elide: Text.ElideRight
            }
            ToolButton {
                objectName: "pingGroup:" + header.title
                visible: header.pingable
                text: "\u21bb"
                font.pixelSize: 18
                onClicked: header.ping()
            }
        }
    }

    // Bandwidth and measured delay of a line.
    component LatencyRow: Text {
        property string tag
        property int bandwidth
        readonly property var delay: app.lines.revision >= 0 ? app.lines.latency(tag) : undefined
        objectName: "latency:" + tag
        textFormat: Text.StyledText
        font.pixelSize: 13
        color: "#555555"
        text: qsTr("Bandwidth") + ":" + Math.floor(bandwidth / 1024) + "M "
              + (delay === undefined || delay === null ? ""
                 : delay > 0 ? qsTr("Delay") + " : " + "<font color=\"" + pages.latencyColour(delay) + "\">" + delay + "</font> ms"
                 : qsTr("Delay") + " : " + " <font color=\"#d93025\">" + qsTr("Timeout") + "</font>")
    }

    component Card: Rectangle {
        id: card
        default property alias content: inner.data
        signal clicked()
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        implicitHeight: inner.implicitHeight + 20
        radius: 8
        color: area.containsMouse ? "#eef6f5" : "#f7f8fa"
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: card.clicked()
        }
        RowLayout {
            id: inner
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
        }
    }

    ColumnLayout {
        width: scroll.availableWidth
        spacing: 6

        // Dedicated lines.
        SectionHeader {
            visible: special.count > 0
            title: scroll.specialTitle
        }
        Repeater {
            id: special
            model: app.lines.revision >= 0 ? pages.specialLines() : []
            delegate: Card {
                required property var modelData
                objectName: "line:" + modelData.tag
                onClicked: pages.openSpecialLine(scroll, modelData.tag)
                FlagImage { code: modelData.country }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text { text: modelData.name; font.pixelSize: 15; font.bold: true; Layout.fillWidth: true; elide: Text.ElideRight }
                    Text { text: "[ " + modelData.addr + " ] "; font.pixelSize: 13; color: "#555555"; Layout.fillWidth: true; elide: Text.ElideRight }
                    Text {
                        objectName: "remain:" + modelData.tag
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        textFormat: Text.StyledText
                        font.pixelSize: 13
                        text: qsTr("The line still has ") + "<font color=\"" + pages.remainColour(modelData.remain) + "\">"
                              + modelData.remain + "</font>" + qsTr(" days to expire")
                    }
                    LatencyRow { tag: modelData.tag; bandwidth: modelData.bandwidth }
                    Text {
                        visible: modelData.status === 0
                        text: qsTr("under maintenance")
                        color: "#d93025"
                        font.pixelSize: 13
                    }
                }
                Text { text: "\u203a"; font.pixelSize: 22; color: "#888888" }
            }
        }

        // Shared lines by group.
        Repeater {
            model: app.lines.groupNames
            delegate: ColumnLayout {
                id: group
                required property string modelData
                Layout.fillWidth: true
                spacing: 6
                SectionHeader {
                    title: group.modelData
                    pingable: true
                    onPing: pages.pingGroup(group.modelData)
                }
                Repeater {
                    model: app.lines.revision >= 0 ? app.lines.linesOf(group.modelData) : []
                    delegate: Card {
                        required property var modelData
                        objectName: "line:" + modelData.tag
                        onClicked: pages.openSharedLine(scroll, modelData.tag)
                        FlagImage { code: modelData.country }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Text {
                                text: modelData.node_name
                                font.pixelSize: 15
                                font.bold: true
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                            Flow {
                                Layout.fillWidth: true
                                spacing: 4
                                visible: modelData.feature.length > 0
                                Repeater {
                                    model: modelData.feature.slice(0, 3)
                                    delegate: Rectangle {
                                        required property string modelData
                                        objectName: "tag:" + modelData
                                        readonly property string tagColour: pages.featureColour(modelData)
                                        width: tagText.implicitWidth + 10
                                        height: tagText.implicitHeight + 4
                                        radius: 4
                                        border.color: tagColour
                                        color: "transparent"
                                        Text {
                                            id: tagText
                                            anchors.centerIn: parent
                                            text: parent.modelData
                                            color: parent.tagColour
                                            font.pixelSize: 11
                                        }
                                    }
                                }
                            }
                            LatencyRow { tag: modelData.tag; bandwidth: modelData.bandwidth }
                        }
                        Text { text: "\u203a"; font.pixelSize: 22; color: "#888888" }
                    }
                }
            }
        }

        // The dedicated-line teaser.
        SectionHeader {
            visible: teaser.visible
            title: scroll.specialTitle
        }
        ColumnLayout {
            id: teaser
            objectName: "specialTeaser"
            visible: app.lines.revision >= 0 && pages.settingsRevision >= 0 && pages.specialTeaserShown()
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            spacing: 8
            readonly property string topic: qsTr("Line issue")
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: "#444444"
                text: qsTr("\t\tWe will set up an exclusive line for you, providing a fixed IP address for your use only.This line can solve various account problems caused by IP pollution. Please refer to the detailed introduction for more information")
            }
            RowLayout {
                Text {
                    objectName: "teaserLink"
                    text: "<a href=\"more\">" + qsTr("<Static & Exclusive>").replace("<", "&lt;").replace(">", "&gt;") + "</a>"
                    textFormat: Text.StyledText
                    font.pixelSize: 14
                    onLinkActivated: app.router.push(app.locationWith("/common_issue_page", { "topic": teaser.topic }))
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "teaserBuy"
                    text: qsTr("buy")
                    onClicked: app.router.push(app.locationWith("/common_issue_page", { "topic": teaser.topic }))
                }
            }
        }
        Text {
            visible: app.lines.sharedLineCount === 0 && special.count === 0
            Layout.margins: 16
            text: qsTr("Loading...")
            color: "#888888"
            font.pixelSize: 14
        }
    }
}
