import QtQuick

// A country's flag: the flag image of the code when the app has one,
// else the default image. Drawn as a badge with the code.
Rectangle {
    id: flag
    property string code: ""
    readonly property string asset: pages.flagAsset(code)
    readonly property bool known: asset.indexOf("/default.png") < 0
    implicitWidth: 30
    implicitHeight: 30
    width: implicitWidth
    height: implicitHeight
    radius: width / 2
    color: known ? "#16897e" : "#b0b7bf"
    Text {
        anchors.centerIn: parent
        text: flag.known ? flag.code.toUpperCase() : "?"
        color: "#ffffff"
        font.bold: true
        font.pixelSize: Math.round(flag.height * 0.4)
    }
}
