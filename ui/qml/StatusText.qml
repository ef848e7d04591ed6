import QtQuick

// The connection status in the active language.
QtObject {
    function of(status) {
        switch (status) {
        case "Idle": return qsTr("Idle");
        case "Connecting": return qsTr("Connecting");
        case "Connected": return qsTr("Connected");
        case "DisConnecting": return qsTr("Disconnecting");
        }
        return status;
    }
}
