import QtQuick
import QtQuick.Layouts

// The first four feature lines of a plan: a point, then the text in grey
// with every part between double asterisks in the accent colour.
ColumnLayout {
    id: lines
    property var features: []
    spacing: 2
    function styled(text) {
        const escaped = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
        return "." + escaped.replace(/\*\*([^\n]+?)\*\*/g, "<font color=\"#16897e\">$1</font>");
    }
    Repeater {
        model: (lines.features || []).slice(0, 4)
        delegate: Text {
            required property var modelData
            Layout.fillWidth: true
            textFormat: Text.StyledText
            text: lines.styled(String(modelData))
            color: "#888888"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
}
