import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The store ("/market"): VIP line packages by period, traffic packages and
// dedicated-line packages; a tap checks the account and starts checkout.
RoutedPage {
    id: page
    objectName: "marketPage"
    property QtObject store: acct.store(page)
    readonly property var catalog: store.catalog
    readonly property var groups: catalog.groups || []
    readonly property string topic: app.locale === "zh" ? "节点问题" : "Line issue"

    actions: [
        Component {
            ToolButton {
                objectName: "refreshButton"
                text: "\u21BB " + qsTr("Refresh")
                palette.buttonText: "#ffffff"
                onClicked: page.store.refresh()
            }
        }
    ]

    function groupTitle(g) {
        return g === "Month" ? qsTr("Month Purchase") : g === "Quarter" ? qsTr("Quarter Purchase") : qsTr("Year Purchase");
    }
    function vipOffset(tab) {
        if (tab === 0) return 0;
        const vip = catalog.vip || [];
        const count = function(g) { return vip.filter(function(c) { return c.group === g; }).length; };
        if (tab === 1) return 200 * count(groups[0]);
        return 200 * (count("Month") + count("Quarter"));
    }
    function openIssues() {
        app.router.push(app.locationWith("/common_issue_page", { "topic": page.topic }));
    }

    Rectangle { anchors.fill: parent; color: "#f7f8fa" }

    Text {
        objectName: "storeState"
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: !page.store.loaded || page.catalog.empty
        text: !page.store.loaded ? qsTr("Loading...")
              : qsTr("No information available, please contact customer service for assistance.")
        font.pixelSize: 16
        color: "#555555"
    }

    Flickable {
        anchors.fill: parent
        visible: page.store.loaded && !page.catalog.empty
        contentHeight: column.implicitHeight + 50
        clip: true
        ColumnLayout {
            id: column
            x: 16; y: 16
            width: parent.width - 32
            spacing: 12

            // VIP line packages.
            ColumnLayout {
                visible: page.catalog.hasVip === true
                Layout.fillWidth: true
                spacing: 10
                Text { text: qsTr("Line Package"); font.bold: true; font.pixelSize: 20 }
                TabBar {
                    id: tabs
                    objectName: "vipTabs"
                    Layout.fillWidth: true
                    Repeater {
                        model: page.groups
                        delegate: TabButton {
                            required property var modelData
                            text: page.groupTitle(modelData)
                            width: implicitWidth + 12
                        }
                    }
                    onCurrentIndexChanged: vipRow.contentX = page.vipOffset(currentIndex)
                }
                ListView {
                    id: vipRow
                    objectName: "vipCards"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 250
                    orientation: ListView.Horizontal
                    spacing: 20
                    clip: true
                    model: page.catalog.vip || []
                    delegate: Rectangle {
                        required property var modelData
                        width: 200
                        height: 240
                        radius: 10
                        color: "#ffffff"
                        border.color: "#e3e6ea"
                        ColumnLayout {
                            anchors.fill: parent
                            anchors.margins: 10
                            spacing: 6
                            Text { Layout.fillWidth: true; horizontalAlignment: Text.AlignHCenter; text: modelData.package_name; font.bold: true; font.pixelSize: 16; elide: Text.ElideRight }
                            Rectangle { Layout.fillWidth: true; height: 1; color: "#e3e6ea" }
                            Text { Layout.fillWidth: true; text: modelData.traffic + "/" + qsTr("month") + "  " + modelData.period + qsTr("day"); font.pixelSize: 14; color: "#333333"; wrapMode: Text.Wrap }
                            FeatureLines { Layout.preferredWidth: 180; features: modelData.features }
                            Item { Layout.fillHeight: true }
                            Rectangle { Layout.fillWidth: true; height: 1; color: "#e3e6ea" }
                            Text { text: " ¥" + modelData.priceText + qsTr("Dollar"); color: "#e65100"; font.bold: true; font.pixelSize: 16 }
                        }
                        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: page.store.buy("vip", modelData.index) }
                    }
                }
                Text { Layout.fillWidth: true; wrapMode: Text.Wrap; color: "#666666"; font.pixelSize: 13
                       text: qsTr(".We recommend using seasonal packages for the best value for money!") }
                Text { Layout.fillWidth: true; wrapMode: Text.Wrap; color: "#666666"; font.pixelSize: 13
                       text: qsTr(".Our line uses a stable and low latency IEPL dedicated line network, so the price is relatively expensive!") }
                Text { Layout.fillWidth: true; wrapMode: Text.Wrap; color: "#666666"; font.pixelSize: 13
                       text: qsTr(".We hope to keep you with stable and high-speed products, not low prices!") }
                Rectangle { Layout.fillWidth: true; height: 1; color: "#d0d4d9" }
            }

            // Traffic packages.
            ColumnLayout {
                visible: (page.catalog.flow || []).length > 0
                Layout.fillWidth: true
                spacing: 10
                Text { text: qsTr("Traffic package"); font.bold: true; font.pixelSize: 20 }
                ListView {
                    objectName: "flowCards"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 220
                    orientation: ListView.Horizontal
                    spacing: 16
                    clip: true
                    model: page.catalog.flow || []
                    delegate: Rectangle {
                        required property var modelData
                        width: 150
                        height: 210
                        radius: 10
                        color: "#ffffff"
                        border.color: "#e3e6ea"
                        ColumnLayout {
                            anchors.fill: parent
                            anchors.margins: 10
                            spacing: 6
                            Text { Layout.preferredWidth: 128; horizontalAlignment: Text.AlignHCenter; text: modelData.package_name; font.bold: true; font.pixelSize: 15; elide: Text.ElideRight }
                            Rectangle { Layout.fillWidth: true; height: 1; color: "#e3e6ea" }
                            Text { Layout.fillWidth: true; text: modelData.traffic + qsTr(" traffic packets"); font.pixelSize: 13; wrapMode: Text.Wrap }
                            FeatureLines { Layout.preferredWidth: 128; features: modelData.features }
                            Item { Layout.fillHeight: true }
                            Text { text: "¥" + modelData.priceText + qsTr("Dollar"); color: "#e65100"; font.bold: true; font.pixelSize: 15 }
                        }
                        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: page.store.buy("flow", modelData.index) }
                    }
                }
                Text { Layout.fillWidth: true; wrapMode: Text.Wrap; color: "#666666"; font.pixelSize: 13
                       text: qsTr("Overlaid use within the line package, only used to supplement traffic") }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    textFormat: Text.StyledText
                    font.pixelSize: 13
                    color: "#666666"
                    text: qsTr("Do not purchase separately") + " <a href=\"issues\">" + qsTr("<Introduction to Traffic Package>").replace(/</g, "&lt;").replace(/>/g, "&gt;") + "</a>"
                    onLinkActivated: page.openIssues()
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: "#d0d4d9" }
            }

            // Dedicated-line packages, three to a row.
            ColumnLayout {
                visible: (page.catalog.special || []).length > 0
                Layout.fillWidth: true
                spacing: 10
                Text { text: qsTranslate("Store", "Static & Exclusive"); font.bold: true; font.pixelSize: 20 }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.StyledText
                    font.pixelSize: 13
                    color: "#666666"
                    text: qsTr(".Exclusive line, independent IP, please check for details") + " <a href=\"issues\">" + qsTranslate("Store", "<Static & Exclusive>").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") + "</a>"
                    onLinkActivated: page.openIssues()
                }
                Flow {
                    id: specialGrid
                    Layout.fillWidth: true
                    spacing: 10
                    Repeater {
                        model: page.catalog.special || []
                        delegate: Rectangle {
                            required property var modelData
                            width: (specialGrid.width - 20) / 3
                            height: specialColumn.implicitHeight + 20
                            radius: 10
                            color: "#ffffff"
                            border.color: "#e3e6ea"
                            ColumnLayout {
                                id: specialColumn
                                x: 10; y: 10
                                width: parent.width - 20
                                spacing: 6
                                Text { Layout.fillWidth: true; text: modelData.package_name; font.bold: true; font.pixelSize: 15; elide: Text.ElideRight }
                                Rectangle { Layout.fillWidth: true; height: 1; color: "#e3e6ea" }
                                FeatureLines { Layout.fillWidth: true; features: modelData.features }
                                Rectangle { Layout.fillWidth: true; height: 1; color: "#e3e6ea" }
                                Text { text: "¥" + modelData.priceText + qsTr("Dollar"); color: "#e65100"; font.bold: true; font.pixelSize: 15 }
                            }
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: page.store.buy("special", modelData.index) }
                        }
                    }
                }
            }
        }
    }

    StoreDialogs {
        store: page.store
        renewal: false
    }
}
