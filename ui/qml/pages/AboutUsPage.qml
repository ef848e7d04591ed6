import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// About: the product line, the app version and the service's contacts.
RoutedPage {
    id: page
    header: null
    readonly property int revision: pages.settingsRevision

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth
            spacing: 14
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 140
                color: "#009999"
                Rectangle {
                    anchors.centerIn: parent
                    width: 100
                    height: 100
                    radius: 22
                    color: "#ffffff"
                    Text { anchors.centerIn: parent; text: "Z"; font.pixelSize: 60; font.bold: true; color: "#009999" }
                }
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("A fast, secure, and stable network proxy tool")
                font.pixelSize: 17
            }
            Text {
                objectName: "aboutVersion"
                Layout.alignment: Qt.AlignHCenter
                text: "Version " + app.appVersion
                font.pixelSize: 15
                color: "#555555"
            }
            ColumnLayout {
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                spacing: 10
                RowLayout {
                    Text { text: "\u2709"; font.pixelSize: 18 }
                    CopyableText {
                        objectName: "aboutEmail"
                        text: "email: " + (page.revision >= 0 ? pages.sysText("email") : "")
                        value: pages.sysText("email")
                    }
                }
                RowLayout {
                    Text { text: "\u2302"; font.pixelSize: 18 }
                    CopyableText {
                        objectName: "aboutWeb"
                        text: "web: " + (page.revision >= 0 ? pages.sysText("web_side") : "")
                        value: pages.sysText("web_side")
                    }
                }
                RowLayout {
                    objectName: "aboutTelegram"
                    visible: page.revision >= 0 && pages.sysText("telegram").length > 1
                    Text { text: "\u2708"; font.pixelSize: 18 }
                    CopyableText {
                        text: "telegram: " + pages.sysText("telegram")
                        value: pages.sysText("telegram")
                    }
                }
            }
        }
    }
}
