import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The side menu: the entries to every page (groups expand), and the
// smaller user card at the bottom. A tap replaces the page stack.
Rectangle {
    id: menu
    property string routeName: ""
    readonly property string current: routeName !== "" ? routeName : app.router.path
    readonly property var account: app.user.account
    readonly property bool hasAccount: app.user.hasAccount
    readonly property string email: hasAccount ? account.email : ""
    readonly property int role: hasAccount ? account.role : -1
    signal navigated()
    color: "#1f2a36"

    function entries() {
        var list = [
            { route: "/home", icon: "\u2302", label: qsTr("Home"), subs: [] }
        ];
        if (role === 2)
            list.push({ route: "/my_special_line", icon: "\u2726", label: qsTr("Static & Exclusive"), subs: [] });
        list.push({ route: "/market", icon: "\u2605", label: qsTr("VIP Package"), subs: [] });
        list.push({ route: "/work_order_list", icon: "\u270E", label: qsTr("Work Order"), subs: [] });
        list.push({ route: "/announcement_list", icon: "\u2709", label: qsTr("Announcement"), subs: [] });
        list.push({ route: "", icon: "\u2666", label: qsTr("profit"), subs: [
            { route: "/profit_record_page", icon: "\u2666", label: qsTr("profit") },
            { route: "/coupon_page", icon: "\u2702", label: qsTr("Coupon") },
            { route: "/invite_friend_page", icon: "\u263A", label: qsTr("Invite Friend") }
        ] });
        var mine = [];
        if (!hasAccount || email === "")
            mine.push({ route: "/user_bind_account", icon: "\u2709", label: qsTr("Bind Account") });
        else
            mine.push({ route: "/user_change_email", icon: "\u2709", label: qsTr("Change Email") });
        mine.push({ route: "/user_change_pw", icon: "\u2731", label: qsTr("Change Password") });
        mine.push({ route: "/user_change_name", icon: "\u270E", label: qsTr("Change Nike Name") });
        if (role === 4)
            mine.push({ route: "/404", icon: "\u2716", label: qsTr("Cancle Account"), action: "deleteAccount" });
        list.push({ route: "", icon: "\u263B", label: qsTr("My Account"), subs: mine });
        list.push({ route: "", icon: "\u2139", label: qsTr("platform"), subs: [
            { route: "/common_issue_page", icon: "?", label: qsTr("Common Issue") },
            { route: "/agreement", icon: "\u2696", label: qsTr("User Agreement") },
            { route: "/privacy", icon: "\u2691", label: qsTr("PrivacyPolicy") },
            { route: "/about_us_page", icon: "\u2139", label: qsTr("About Us") }
        ] });
        return list;
    }

    function activate(tile) {
        if (tile.action === "deleteAccount") {
            app.requestAccountDeletion();
        } else {
            app.router.go(tile.route);
        }
        menu.navigated();
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item { Layout.preferredHeight: 12 }

        ListView {
            id: list
            objectName: "menuEntries"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: menu.entries()
            delegate: Column {
                id: entry
                required property var modelData
                readonly property bool group: modelData.subs.length > 0
                readonly property bool containsCurrent: {
                    for (var i = 0; i < modelData.subs.length; ++i)
                        if (menu.current.startsWith(modelData.subs[i].route))
                            return true;
                    return false;
                }
                property bool expanded: containsCurrent
                width: ListView.view.width

                MenuTile {
                    width: parent.width
                    icon: entry.modelData.icon
                    label: entry.modelData.label
                    selected: !entry.group && menu.current.startsWith(entry.modelData.route)
                    dimmed: entry.group && !entry.containsCurrent
                    trailing: entry.group ? (entry.expanded ? "\u25B4" : "\u25BE") : ""
                    objectName: "entry:" + (entry.group ? entry.modelData.label : entry.modelData.route)
                    onClicked: entry.group ? entry.expanded = !entry.expanded : menu.activate(entry.modelData)
                }
                Repeater {
                    model: entry.expanded ? entry.modelData.subs : []
                    delegate: MenuTile {
                        required property var modelData
                        width: entry.width
                        indent: 24
                        icon: modelData.icon
                        label: modelData.label
                        selected: menu.current.startsWith(modelData.route)
                        objectName: "entry:" + modelData.route
                        onClicked: menu.activate(modelData)
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: "#3b4a5a"
        }

        SideCard {
            Layout.fillWidth: true
        }
    }
}
