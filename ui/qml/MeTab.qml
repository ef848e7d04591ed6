import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Me tab: the user card, four quick tiles and the lists of entries to
// the account, service and information pages.
Rectangle {
    id: tab
    readonly property var account: app.user.account
    readonly property bool hasAccount: app.user.hasAccount
    readonly property int role: hasAccount ? account.role : -1
    readonly property string email: hasAccount ? account.email : ""
    readonly property var siteVersion: app.settings.siteVersion
    readonly property string siteVersionText: siteVersion.version !== undefined ? siteVersion.version : ""
    color: "#f2f3f5"

    // " - (nG)" with the G value when above 0, else " - (nM)" with the M
    // value when above 0, else nothing.
    function sizeFigure(k) {
        var g = app.gigaOf(k);
        if (g > 0) return " - (" + g + "G)";
        var m = app.megaOf(k);
        if (m > 0) return " - (" + m + "M)";
        return "";
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 0

            // The Me card.
            Rectangle {
                objectName: "meCard"
                Layout.fillWidth: true
                Layout.preferredHeight: 210
                color: "#16897e"

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 16
                    Rectangle {
                        Layout.preferredWidth: 72
                        Layout.preferredHeight: 72
                        radius: 36
                        color: "#ffffff"
                        Text {
                            anchors.centerIn: parent
                            text: "\u263A"
                            font.pixelSize: 40
                            color: "#16897e"
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            objectName: "meName"
                            Layout.fillWidth: true
                            text: !tab.hasAccount ? "" : tab.account.nick_name !== "" ? tab.account.nick_name
                                  : tab.email !== "" ? tab.email : tab.account.user_name
                            font.pixelSize: 18
                            font.bold: true
                            color: "#ffffff"
                            maximumLineCount: 2
                            wrapMode: Text.WrapAnywhere
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "meEmail"
                            visible: tab.email.length > 1
                            Layout.fillWidth: true
                            text: qsTr("Email") + ":" + tab.email
                            font.pixelSize: 14
                            color: "#e6f4f2"
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "meRemain"
                            Layout.fillWidth: true
                            textFormat: Text.StyledText
                            text: !tab.hasAccount ? "" : qsTr("Remain") + " <font color='#ffb4b4'>"
                                  + (tab.account.flow + tab.account.pflow) + "K</font>"
                                  + tab.sizeFigure(tab.account.flow)
                            font.pixelSize: 14
                            color: "#ffffff"
                            wrapMode: Text.Wrap
                        }
                        Text {
                            objectName: "meVip"
                            visible: tab.role === 3 || tab.role === 4
                            Layout.fillWidth: true
                            textFormat: Text.StyledText
                            text: !tab.hasAccount ? "" : tab.account.time !== 0
                                  ? qsTr("vip still has") + " <font color='#ffe08a'>" + tab.account.time + "</font>"
                                    + qsTr(" days to expire")
                                  : qsTr("Your Vip has expired")
                            font.pixelSize: 14
                            color: "#ffffff"
                            wrapMode: Text.Wrap
                        }
                        Item {
                            visible: !(tab.role === 3 || tab.role === 4)
                            Layout.preferredHeight: 10
                        }
                        Text {
                            objectName: "mePacket"
                            visible: tab.hasAccount && tab.account.pflow > 0
                            Layout.fillWidth: true
                            text: !tab.hasAccount ? "" : qsTr("traffic packets") + " " + tab.account.pflow + "K"
                                  + tab.sizeFigure(tab.account.pflow)
                            font.pixelSize: 14
                            color: "#ffffff"
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
            // The wave under the card.
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 16
                gradient: Gradient {
                    GradientStop { position: 0; color: "#16897e" }
                    GradientStop { position: 1; color: "#f2f3f5" }
                }
            }

            // Quick tiles.
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 8
                Repeater {
                    model: {
                        var tiles = [
                            { glyph: "\u2605", caption: qsTr("VIP Package"), route: "/market" },
                            { glyph: "\u2702", caption: qsTr("Coupon"), route: "/coupon_page" },
                            { glyph: "\u270E", caption: qsTr("FeedBack Issue"), route: "/work_order_create" }
                        ];
                        if (tab.hasAccount && tab.account.agent)
                            tiles.push({ glyph: "\u263A", caption: qsTr("Agent"), route: "/agent" });
                        return tiles;
                    }
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "tile:" + modelData.route
                        Layout.fillWidth: true
                        Layout.preferredHeight: 88
                        radius: 8
                        color: "#ffffff"
                        ColumnLayout {
                            anchors.fill: parent
                            anchors.margins: 8
                            spacing: 4
                            Text {
                                Layout.alignment: Qt.AlignHCenter
                                text: modelData.glyph
                                font.pixelSize: 26
                                color: "#16897e"
                            }
                            Text {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: modelData.caption
                                font.pixelSize: 13
                                color: "#333333"
                                maximumLineCount: 2
                                wrapMode: Text.Wrap
                                elide: Text.ElideRight
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: app.router.push(modelData.route)
                        }
                    }
                }
            }

            EntryCard {
                objectName: "serviceCard"
                rows: {
                    var r = [
                        { glyph: "\u263A", title: qsTr("Invite Friend"), route: "/invite_friend_page" },
                        { glyph: "\u2666", title: qsTr("Profit Record"), route: "/profit_record_page" },
                        { glyph: "\u270E", title: qsTr("Work Order"), route: "/work_order_list" },
                        { glyph: "\u2709", title: qsTr("Announcement"), route: "/announcement_list" }
                    ];
                    if (tab.role === 2)
                        r.push({ glyph: "\u2726", title: qsTr("Static & Exclusive"), route: "/my_special_line" });
                    return r;
                }
            }
            EntryCard {
                objectName: "accountCard"
                rows: {
                    var r = [];
                    if (tab.email !== "")
                        r.push({ glyph: "\u2709", title: qsTr("Change Email"), route: "/user_change_email" });
                    else
                        r.push({ glyph: "\u2709", title: qsTr("Bind Account"), route: "/user_bind_account" });
                    r.push({ glyph: "\u2731", title: qsTr("Change Password"), route: "/user_change_pw" });
                    r.push({ glyph: "\u270E", title: qsTr("Change Nike Name"), route: "/user_change_name" });
                    if (tab.role === 4)
                        r.push({ glyph: "\u2716", title: qsTr("Cancle Account"), action: "deleteAccount" });
                    return r;
                }
                onAction: function(name) { app.requestAccountDeletion(); }
            }
            EntryCard {
                objectName: "informationCard"
                rows: {
                    var r = [{ glyph: "?", title: qsTr("Common Issue"), route: "/common_issue_page" }];
                    if (tab.siteVersionText !== app.appVersion || tab.siteVersion.version === undefined)
                        r.push({ glyph: "\u21BB", title: qsTr("Version"), action: "upgrade",
                                 trailing: tab.siteVersionText });
                    r.push({ glyph: "\u2696", title: qsTr("User Agreement"), route: "/agreement" });
                    r.push({ glyph: "\u2691", title: qsTr("PrivacyPolicy"), route: "/privacy" });
                    r.push({ glyph: "\u2139", title: qsTr("About Us"), route: "/about_us_page" });
                    return r;
                }
                onAction: function(name) {
                    if (name === "upgrade") shell.openUpgradeDialog(tab);
                }
            }
            Item { Layout.preferredHeight: 16 }
        }
    }
}
