import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The connection page of one line: connect and disconnect, the capture
// mode, the routing policy, traffic, run time, latency and expiry.
RoutedPage {
    id: page
    readonly property var query: entry.query || ({})
    readonly property string lineType: query.type || ""
    readonly property string lineParam: query.param || ""
    readonly property var line: pages.pageLine(lineType, lineParam)
    readonly property bool hasLine: line.tag !== undefined
    readonly property string status: app.connection.status
    readonly property var account: app.user.account
    readonly property int remainK: Math.max(0, (account.flow || 0) + (account.pflow || 0))

    function back() {
        if (pages.backTaken())
            disconnectDialog.open();
        else
            app.router.go("/desktop_home");
    }
    function modeTitle(code) {
        return code === 0 ? qsTr("Global Proxy") : code === 3 ? qsTr("Branch Base DNS") : qsTr("Branch Base Rule");
    }

    Component.onCompleted: {
        pages.openConnectionPage(lineType, lineParam);
        if (query.auto === "true")
            autoConnect.start();
    }
    Timer {
        id: autoConnect
        interval: 100
        onTriggered: pages.connectLine(page, page.lineType, page.lineParam)
    }
    Connections {
        target: pages
        function onStartFailed() { startFailedDialog.open(); }
    }
    // The system back action, while the page is shown.
    Shortcut {
        sequences: [StandardKey.Back, "Esc"]
        enabled: page.visible && !disconnectDialog.visible && !picker.visible && !startFailedDialog.visible
        onActivated: page.back()
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth, 640)
            x: (scroll.availableWidth - width) / 2
            spacing: 14

            // Header row: back, flag, name, latency.
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 10
                ToolButton {
                    objectName: "backArrow"
                    text: "\u2190"
                    font.pixelSize: 22
                    onClicked: page.back()
                }
                FlagImage {
                    visible: page.hasLine && page.line.name !== "" && page.line.country !== ""
                    code: page.line.country || ""
                    implicitWidth: 24
                    implicitHeight: 24
                }
                Text {
                    objectName: "lineName"
                    visible: page.hasLine && page.line.name !== "" && page.line.country !== ""
                    Layout.fillWidth: true
                    text: page.line.name || ""
                    font.bold: true
                    font.pixelSize: 18
                    elide: Text.ElideRight
                }
                Item { Layout.fillWidth: true; visible: !page.hasLine }
                Text {
                    objectName: "lineDelay"
                    readonly property var delay: app.lines.revision >= 0 && page.hasLine
                                                 ? app.lines.latency(page.line.tag) : undefined
                    visible: page.hasLine && page.line.name !== "" && page.line.country !== ""
                             && delay !== undefined && delay !== null
                    text: qsTr("Delay") + ":" + "<font color=\"" + pages.latencyColour(delay || 0) + "\">"
                          + delay + "ms</font>"
                    textFormat: Text.StyledText
                    font.pixelSize: 14
                }
                ToolButton {
                    objectName: "pingButton"
                    visible: page.hasLine && page.line.name !== "" && page.line.country !== ""
                    text: "\u21bb"
                    font.pixelSize: 20
                    onClicked: pages.pingLine(page.line.outbound)
                }
            }

            // Line card.
            Rectangle {
                visible: page.hasLine
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: card.implicitHeight + 24
                radius: 10
                color: "#f4f7f7"
                ColumnLayout {
                    id: card
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 6
                    Text {
                        objectName: "remainTraffic"
                        visible: page.line.kind === "share"
                        Layout.fillWidth: true
                        text: qsTr("Remain Traffic") + ":" + page.remainK + "K" + " (" + app.gigaOf(page.remainK) + "G)"
                        font.pixelSize: 15
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "lineBandwidth"
                        visible: page.line.kind === "special"
                        text: qsTr("Bandwidth") + ":" + Math.floor((page.line.bandwidth || 0) / 1024) + "M "
                        font.pixelSize: 15
                    }
                    Text {
                        objectName: "lineAddr"
                        visible: page.line.kind === "special"
                        Layout.fillWidth: true
                        text: qsTr("Ip") + ":[" + (page.line.addr || "") + "]"
                        font.pixelSize: 15
                        wrapMode: Text.WrapAnywhere
                    }
                }
            }

            // The connect button.
            Rectangle {
                id: connectButton
                objectName: "connectButton"
                signal clicked()
                onClicked: pages.connectButton(page, page.lineType, page.lineParam)
                readonly property string asset: page.status === "Connected" ? "assets/images/btn_zorvik_connected.png"
                    : page.status === "Connecting" ? "assets/images/btn_zorvik_connecting.png"
                    : "assets/images/btn_zorvik_idle.png"
                Layout.alignment: Qt.AlignHCenter
                width: Math.min(256, scroll.availableWidth - 48)
                height: width
                radius: width / 2
                color: page.status === "Connected" ? "#1b8a3a" : page.status === "Connecting" ? "#e0a100" : "#9aa5ad"
                border.width: 10
                border.color: Qt.lighter(color, 1.4)
                Text {
                    objectName: "connectLabel"
                    anchors.centerIn: parent
                    text: page.status === "Connected" ? qsTr("connected")
                          : page.status === "Connecting" ? qsTr("Connecting...") : ""
                    color: "#ffffff"
                    font.pixelSize: 22
                    font.bold: true
                }
                Text {
                    anchors.centerIn: parent
                    visible: page.status === "Idle" || page.status === "DisConnecting"
                    text: "\u25b6"
                    color: "#ffffff"
                    font.pixelSize: 64
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: connectButton.clicked()
                }
            }

            // Route mode.
            Rectangle {
                objectName: "routeModeRow"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: 48
                radius: 8
                color: "#f4f7f7"
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    Text { text: qsTr("Proxy Model"); font.pixelSize: 15 }
                    Item { Layout.fillWidth: true }
                    Text {
                        objectName: "routeModeValue"
                        text: page.modeTitle(pages.proxyMode)
                        font.pixelSize: 15
                        color: "#16897e"
                        elide: Text.ElideRight
                        Layout.maximumWidth: 260
                    }
                    Text { text: "\u203a"; font.pixelSize: 20 }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: picker.open()
                }
            }

            // Tun switch.
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                Switch {
                    objectName: "tunSwitch"
                    checked: app.settings.tunMode
                    onToggled: pages.switchRunMode(page, page.lineType, page.lineParam, checked)
                }
                Text {
                    objectName: "tunText"
                    Layout.fillWidth: true
                    text: (app.settings.tunMode ? qsTr("[tun mode on]") : qsTr("[tun mode off]")) + " "
                          + qsTr("Fully proxy system traffic") + "\n"
                    font.bold: true
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: qsTr("strengthen browser proxy user access, it is recommended to use [Branch Base DNS] mode to divert traffic")
                wrapMode: Text.Wrap
                maximumLineCount: 6
                elide: Text.ElideRight
                color: "#666666"
                font.pixelSize: 13
            }

            // Statistics.
            Rectangle {
                objectName: "statistics"
                visible: page.status === "Connected"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: stats.implicitHeight + 24
                radius: 10
                color: "#eef6f5"
                ColumnLayout {
                    id: stats
                    anchors.fill: parent
                    anchors.margins: 12
                    Text { objectName: "statTx"; text: qsTr("Transmit") + " " + Math.floor(app.connection.tx / 1024) + " K" }
                    Text { objectName: "statRx"; text: qsTr("Receive") + " " + Math.floor(app.connection.rx / 1024) + " K" }
                    Text { objectName: "statRun"; text: qsTr("Run Time") + " " + pages.runTime(app.connection.runSeconds) }
                }
            }

            // Expiry notice.
            Text {
                objectName: "expiryNotice"
                readonly property bool special: page.line.kind === "special" && page.line.remain < 30
                readonly property bool vip: page.line.kind === "share" && (page.account.time || 0) < 15
                                            && (page.account.role || 0) > 2
                readonly property string link: "<a href=\"renew\">[ " + qsTr("renewal") + " ]</a>"
                visible: special || vip
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 16
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                text: special
                      ? qsTr("Special Line") + " " + (page.line.remain !== 0
                          ? qsTr("benefits will expire in ") + "<b><font color=\"#d93025\">" + page.line.remain
                            + "</font></b> " + qsTr("day")
                          : "<b><font color=\"#d93025\">" + qsTr("Expired") + "</font></b>") + " " + link
                      : vip ? qsTr("VIP Package") + " " + qsTr("benefits will expire in ") + "<b><font color=\"#d93025\">"
                              + page.account.time + "</font></b> " + qsTr("day") + " " + link
                            : ""
                onLinkActivated: app.router.push(special ? "/my_special_line" : "/market")
            }
        }
    }

    // The route-mode picker.
    Popup {
        id: picker
        objectName: "routeModePicker"
        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        width: parent ? parent.width : 400
        x: 0
        y: parent ? parent.height - height : 0
        padding: 12
        ColumnLayout {
            width: picker.availableWidth
            spacing: 4
            Repeater {
                model: [
                    { "code": 1, "title": qsTr("Branch Base Rule"), "sub": qsTr("Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.") },
                    { "code": 3, "title": qsTr("Branch Base DNS"), "sub": qsTr("DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.") },
                    { "code": 0, "title": qsTr("Global Proxy"), "sub": qsTr("All data is accessed through a proxy, and the data usage is relatively high.") }
                ]
                delegate: RadioDelegate {
                    required property var modelData
                    objectName: "mode:" + modelData.code
                    Layout.fillWidth: true
                    checked: pages.proxyMode === modelData.code
                    contentItem: Column {
                        leftPadding: 36
                        spacing: 2
                        Text { text: modelData.title; font.pixelSize: 15; font.bold: true; width: picker.availableWidth - 60; wrapMode: Text.Wrap }
                        Text { text: modelData.sub; font.pixelSize: 12; color: "#777777"; width: picker.availableWidth - 60; wrapMode: Text.Wrap }
                    }
                    indicator.x: 8
                    onClicked: {
                        pages.chooseProxyMode(modelData.code);
                        picker.close();
                    }
                }
            }
        }
    }

    PageDialog {
        id: disconnectDialog
        objectName: "disconnectDialog"
        heading: qsTr("Notify")
        message: qsTr("The line is connected, is it disconnected?")
        buttons: [{ "name": "keep", "text": qsTr("Keep") }, { "name": "disconnect", "text": qsTr("Disconnect") }]
        onChosen: (name) => { if (name === "disconnect") pages.disconnect(); }
    }
    PageDialog {
        id: startFailedDialog
        objectName: "startFailedDialog"
        heading: qsTr("Start Failed")
        contentMaxWidth: 300
        messageLines: 3
        message: qsTr("Possible antivirus blockage. Please add Zorvik and zorvik_service to the exclusion list.")
        buttons: [{ "name": "know", "text": qsTr("I Know") }]
    }
}
