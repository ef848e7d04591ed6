import QtQuick

// A route's title in the active language.
QtObject {
    function of(title) {
        switch (title) {
        case "Zorvik": return "Zorvik";
        case "Login": return qsTr("Login");
        case "Register": return qsTr("Register");
        case "Home": return qsTr("Home");
        case "Lines": return qsTr("Lines");
        case "Connection": return qsTr("Connection");
        case "Settings": return qsTr("Settings");
        case "Static & Exclusive": return qsTr("Static & Exclusive");
        case "Work Order": return qsTr("Work Order");
        case "FeedBack Issue": return qsTr("FeedBack Issue");
        case "Announcement": return qsTr("Announcement");
        case "VIP Package": return qsTr("VIP Package");
        case "Profit Record": return qsTr("Profit Record");
        case "Coupon": return qsTr("Coupon");
        case "Invite Friend": return qsTr("Invite Friend");
        case "Agent": return qsTr("Agent");
        case "Bind Account": return qsTr("Bind Account");
        case "Change Email": return qsTr("Change Email");
        case "Change Nike Name": return qsTr("Change Nike Name");
        case "Change Password": return qsTr("Change Password");
        case "Common Issue": return qsTr("Common Issue");
        case "About Us": return qsTr("About Us");
        case "User Agreement": return qsTr("User Agreement");
        case "PrivacyPolicy": return qsTr("PrivacyPolicy");
        case "Error": return qsTr("Error");
        }
        return title;
    }
}
