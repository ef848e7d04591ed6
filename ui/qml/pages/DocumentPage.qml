import QtQuick
import QtQuick.Controls
import ".."

// A Markdown document of the app: the user agreement or the privacy policy.
RoutedPage {
    id: page
    // No menu entry is marked for a document.
    routeName: ""
    readonly property string doc: (entry.path || "") === "/privacy" ? "assets/doc/privacy.md" : "assets/doc/agreement.md"
    readonly property string docText: pages.assetText(doc)

    Text {
        visible: page.docText === ""
        anchors.centerIn: parent
        text: qsTr("Loading...")
    }
    ScrollView {
        id: scroll
        visible: page.docText !== ""
        anchors.fill: parent
        contentWidth: availableWidth
        Text {
            objectName: "documentText"
            x: 16
            y: 16
            width: scroll.availableWidth - 32
            bottomPadding: 32
            text: page.docText
            textFormat: Text.MarkdownText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            onLinkActivated: (link) => { if (link.startsWith("https://")) Qt.openUrlExternally(link); }
        }
    }
}
