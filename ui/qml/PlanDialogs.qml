import QtQuick
import QtQuick.Controls

// The dialogs of a failed plan check (the line list and quick connect):
// show(name) with the name the check gives.
Item {
    id: plans
    property string current: ""

    function show(name) {
        current = name;
        dialog.open();
    }

    readonly property var texts: ({
        "repair": [qsTr("Your dedicated line is being repaired due to a fault! You can contact our customer service or submit a work order."), ""],
        "dedicatedExpired": [qsTr("Your dedicated line has expired"),
                             qsTr("If you want to continue using it, please renew it at [My] - [My Line]")],
        "monthlyPackage": [qsTr("current month's package has been consumed."),
                           qsTr("If you continue to use, please purchase our data package package. Thank you for your recognition of our product.")],
        "vipExpired": [qsTr("Your Vip has expired"),
                       qsTr("If you continue to use, please purchase our VIP package. Thank you for your recognition of our product.")],
        "vipTraffic": [qsTr("Your traffic has been consumed."),
                       qsTr("If you continue to use, please purchase our VIP package. Thank you for your recognition of our product.")],
        "inviteOrBuy": [qsTr("Your Vip has expired"),
                        qsTr("continue to use it, you can:\n 1. share our app to your friends to earn benefits \n 2. purchase our VIP \n Thank you for your recognition of our product.")]
    })

    PageDialog {
        id: dialog
        objectName: "planDialog"
        property string kind: plans.current
        message: plans.texts[plans.current] ? " " + plans.texts[plans.current][0] : ""
        detail: plans.texts[plans.current] && plans.texts[plans.current][1] !== ""
                ? " " + plans.texts[plans.current][1] : ""
        buttons: plans.current === "repair" || plans.current === "dedicatedExpired"
                 ? [{ "name": "know", "text": qsTr("I Know") }]
                 : plans.current === "inviteOrBuy"
                   ? [{ "name": "buy", "text": qsTr("Buy Now") }, { "name": "share", "text": qsTr("Go Share") }]
                   : [{ "name": "buy", "text": qsTr("Buy Now") }, { "name": "cancel", "text": qsTr("Cancle") }]
        onChosen: (name) => {
            if (name === "buy")
                app.router.push("/market");
            else if (name === "share")
                app.router.push("/invite_friend_page");
        }
    }
}
