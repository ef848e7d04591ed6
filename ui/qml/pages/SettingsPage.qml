import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The settings page: the default routing policy, the DNS preset and the
// user's own routing rules.
RoutedPage {
    id: page

    component CardTitle: Text {
        font.bold: true
        font.pixelSize: 16
        color: "#222222"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        // The app bar.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            ToolButton {
                objectName: "settingsBack"
                text: "\u2190"
                font.pixelSize: 22
                onClicked: app.router.pop()
            }
            Text {
                objectName: "settingsTitle"
                text: qsTr("Setting")
                font.pixelSize: 18
                font.bold: true
            }
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            ColumnLayout {
                width: Math.min(scroll.availableWidth, 720)
                spacing: 12

                // Routing mode.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 6
                    CardTitle { text: qsTr("Default Proxy Model") }
                    Repeater {
                        model: [
                            { "code": 0, "title": qsTr("Global Proxy"), "sub": qsTr("All data is accessed through a proxy, and the data usage is relatively high.") },
                            { "code": 1, "title": qsTr("Branch Base Rule"), "sub": qsTr("Traffic is filtered by built-in rules—fast, stealthy, but rules have limits.") },
                            { "code": 3, "title": qsTr("Branch Base DNS"), "sub": qsTr("DNS-resolved traffic splitting: slower, less stealthy, precise, least data usage.") }
                        ]
                        delegate: RadioDelegate {
                            required property var modelData
                            objectName: "defaultMode:" + modelData.code
                            Layout.fillWidth: true
                            checked: pages.proxyMode === modelData.code
                            indicator.x: 8
                            contentItem: Column {
                                leftPadding: 36
                                spacing: 2
                                Text { text: modelData.title; font.pixelSize: 15; font.bold: true; width: scroll.availableWidth - 100; wrapMode: Text.Wrap }
                                Text { text: modelData.sub; font.pixelSize: 12; color: "#777777"; width: scroll.availableWidth - 100; wrapMode: Text.Wrap }
                            }
                            onClicked: pages.saveDefaultProxyMode(modelData.code)
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: "#e0e0e0" }

                // DNS.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 6
                    CardTitle { text: "DNS" }
                    ComboBox {
                        id: dns
                        objectName: "dnsChoice"
                        Layout.fillWidth: true
                        Layout.maximumWidth: 360
                        readonly property var keys: ["ali", "tencent", "baidu", "qihoo", "cloudflare"]
                        model: [qsTr("Alibaba") + ":223.5.5.5", "DNSPod:119.29.29.29", "Baidu:180.76.76.76",
                                "360:101.226.4.6", "CloudFlare:1.1.1.1"]
                        currentIndex: keys.indexOf(pages.dnsKey)
                        displayText: currentIndex < 0 ? "" : currentText
                        indicator: Text {
                            x: dns.width - width - 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: "\u25be"
                            font.pixelSize: 16
                        }
                        onActivated: (index) => pages.chooseDns(keys[index])
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: "#e0e0e0" }

                // Rules.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 6
                    CardTitle { text: qsTr("Edit Proxy Rule") }
                    Text {
                        Layout.fillWidth: true
                        text: qsTr("Note: Custom proxy rules only take effect in the smart routing proxy mode.")
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: "#888888"
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: rules.implicitHeight + 8
                        border.color: "#d0d7dc"
                        radius: 6
                        ColumnLayout {
                            id: rules
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 4
                            spacing: 0
                            ItemDelegate {
                                objectName: "addRule"
                                Layout.fillWidth: true
                                text: "\uff0b  " + qsTr("Add Rule")
                                onClicked: ruleDialog.open()
                            }
                            Repeater {
                                model: pages.rulesRevision >= 0 ? pages.manualRules() : []
                                delegate: RowLayout {
                                    required property string modelData
                                    readonly property var parts: modelData.split(",")
                                    objectName: "rule:" + parts[1]
                                    Layout.fillWidth: true
                                    Layout.leftMargin: 4
                                    Layout.rightMargin: 8
                                    spacing: 8
                                    ToolButton {
                                        objectName: "deleteRule:" + parent.parts[1]
                                        text: "\u2716"
                                        palette.buttonText: "#d93025"
                                        onClicked: pages.removeRule(parent.parts[1])
                                    }
                                    Text {
                                        Layout.fillWidth: true
                                        text: parent.parts[1]
                                        wrapMode: Text.WrapAnywhere
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                        font.pixelSize: 14
                                    }
                                    Text {
                                        readonly property string policy: parent.parts[2]
                                        text: "[" + (policy === "DIRECT" ? qsTr("Direct") : policy === "REJECT" ? qsTr("Reject") : qsTr("Proxy")) + "]"
                                        color: policy === "DIRECT" ? "#888888" : policy === "REJECT" ? "#d93025" : "#2e9b4f"
                                        font.pixelSize: 13
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: ruleDialog
        objectName: "ruleDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(parent ? parent.width - 32 : 400, 420)
        padding: 20
        property string policy: "PROXY"
        onAboutToShow: policy = "PROXY"
        ColumnLayout {
            width: ruleDialog.availableWidth
            spacing: 8
            Text { text: " " + qsTr("Domain"); font.pixelSize: 14 }
            TextField {
                id: ruleInput
                objectName: "ruleInput"
                Layout.fillWidth: true
                placeholderText: qsTr("please input domain")
                maximumLength: 512
            }
            Text { text: " " + qsTr("Proxy Rule Type"); font.pixelSize: 14 }
            Flow {
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: [{ "v": "PROXY", "t": qsTr("Proxy") }, { "v": "DIRECT", "t": qsTr("Direct") },
                            { "v": "REJECT", "t": qsTr("Reject") }]
                    delegate: RadioButton {
                        required property var modelData
                        objectName: "rulePolicy:" + modelData.v
                        text: modelData.t
                        checked: ruleDialog.policy === modelData.v
                        onClicked: ruleDialog.policy = modelData.v
                    }
                }
            }
        }
        footer: Flow {
            width: ruleDialog.width
            padding: 12
            spacing: 8
            Button {
                objectName: "ruleOk"
                text: qsTr("Ok")
                flat: true
                onClicked: {
                    const text = ruleInput.text;
                    ruleInput.text = "";
                    ruleDialog.close();
                    pages.addRule(text, ruleDialog.policy);
                }
            }
            Button {
                objectName: "ruleCancel"
                text: qsTr("Cancle")
                flat: true
                onClicked: {
                    ruleInput.text = "";
                    ruleDialog.close();
                }
            }
        }
    }
}
