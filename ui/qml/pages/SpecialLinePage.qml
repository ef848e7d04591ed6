import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The dedicated lines ("/my_special_line"): each line with its location,
// bandwidth and remaining days, the remark and the renewal.
RoutedPage {
    id: page
    property QtObject lines: acct.specialLines(page)
    property var chosen: 0

    Rectangle { anchors.fill: parent; color: "#f2f3f5" }

    Rectangle {
        objectName: "noSpecialLines"
        visible: page.lines.lines.length === 0
        anchors.centerIn: parent
        width: parent.width - 48
        height: 120
        radius: 10
        color: "#e4e6e9"
        Text {
            anchors.centerIn: parent
            width: parent.width - 24
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("You haven't opened a Static & Exclusive  line yet")
            color: "#555555"
            font.pixelSize: 16
        }
    }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        clip: true
        model: page.lines.lines
        delegate: Rectangle {
            required property var modelData
            width: ListView.view.width
            height: card.implicitHeight + 28
            radius: 10
            color: "#ffffff"
            ColumnLayout {
                id: card
                x: 14; y: 14
                width: parent.width - 28
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.StyledText
                    font.pixelSize: 15
                    text: "<b>" + modelData.node_name + "</b>  " + modelData.package_name
                          + " <a href=\"remark\">  [ " + qsTr("Change Remark") + " ]</a>"
                    onLinkActivated: { page.chosen = modelData.id; remark.open(); }
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    color: "#444444"
                    text: "." + qsTr("Proxy IP location:") + " " + modelData.countryName + "[" + modelData.addr + "]"
                }
                Text {
                    font.pixelSize: 14
                    color: "#444444"
                    text: "." + qsTr("Bandwidth:") + " " + modelData.bandwidthText
                }
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        textFormat: Text.StyledText
                        font.pixelSize: 14
                        text: qsTr("The line still has ") + "<font color=\"#e65100\"><b>" + modelData.remain + "</b></font>" + qsTr(" days to expire")
                    }
                    Button {
                        objectName: "renewButton"
                        visible: modelData.renewable
                        text: qsTr("renewal")
                        onClicked: { page.chosen = modelData.id; page.lines.openRenewal(); months.open(); }
                    }
                }
            }
        }
    }

    NoticeDialog {
        id: remark
        objectName: "remarkDialog"
        title: qsTr("Remark")
        buttons: [{ name: "ok", text: qsTr("Ok") }, { name: "cancel", text: qsTr("Cancle") }]
        FormField {
            maxLength: 12
            counter: true
            text: page.lines.remark
            onEdited: function(t) { page.lines.remark = t }
        }
        onClicked: function(name) {
            if (name === "cancel" || page.lines.submitRemark(page.chosen)) close();
        }
    }
    NoticeDialog {
        id: months
        objectName: "renewDialog"
        title: qsTranslate("Store", "Static & Exclusive")
        message: qsTr("Choose your purchase duration")
        buttons: [{ name: "ok", text: qsTr("Ok") }, { name: "cancel", text: qsTr("Cancle") }]
        SpinBox {
            Layout.alignment: Qt.AlignHCenter
            from: 1
            to: 12
            value: page.lines.monthCount
            onValueModified: page.lines.monthCount = value
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: "#888888"
            font.pixelSize: 13
            text: qsTr("Due to the high cost of building a dedicated line and avoiding abuse, the dedicated line package can be purchased starting from 3 months.")
        }
        onClicked: function(name) {
            close();
            if (name === "ok") page.lines.renew(page.chosen);
        }
    }
}
