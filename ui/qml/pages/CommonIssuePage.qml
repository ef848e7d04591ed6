import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// Common issues: four topics, each an expandable list of questions from
// the app's issue documents. The query's "topic" and "tag" open a topic
// and an entry.
RoutedPage {
    id: page
    readonly property var query: entry.query || ({})

    component Expander: ColumnLayout {
        id: ex
        property string title
        property bool expanded: false
        property int indent: 0
        default property alias content: body.data
        Layout.fillWidth: true
        spacing: 0
        ItemDelegate {
            objectName: "expander:" + ex.title
            Layout.fillWidth: true
            leftPadding: 12 + ex.indent
            contentItem: RowLayout {
                Text {
                    Layout.fillWidth: true
                    text: ex.title
                    wrapMode: Text.Wrap
                    font.pixelSize: ex.indent > 0 ? 14 : 16
                    font.bold: ex.indent === 0
                }
                Text { text: ex.expanded ? "\u25be" : "\u25b8"; font.pixelSize: 16 }
            }
            onClicked: ex.expanded = !ex.expanded
        }
        ColumnLayout {
            id: body
            visible: ex.expanded
            Layout.fillWidth: true
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth
            spacing: 4
            Repeater {
                model: [
                    { "title": qsTr("Account issue"), "doc": "assets/doc/issue_account.json" },
                    { "title": qsTr("Finance issue"), "doc": "assets/doc/issue_finance.json" },
                    { "title": qsTr("Line issue"), "doc": "assets/doc/issue_line.json" },
                    { "title": qsTr("Others"), "doc": "assets/doc/issue_other.json" }
                ]
                delegate: Expander {
                    id: topic
                    required property var modelData
                    objectName: "topic:" + modelData.doc
                    readonly property string text: pages.assetText(modelData.doc)
                    readonly property var items: {
                        if (text === "")
                            return null;
                        try { return JSON.parse(text); } catch (e) { return null; }
                    }
                    title: modelData.title
                    expanded: (page.query.topic || "") !== "" && (page.query.topic || "").startsWith(modelData.title)
                    Text {
                        visible: topic.items === null
                        Layout.leftMargin: 20
                        text: "loading"
                        color: "#888888"
                    }
                    Repeater {
                        model: topic.items || []
                        delegate: Expander {
                            required property var modelData
                            objectName: "entry:" + modelData.title
                            title: modelData.title
                            indent: 20
                            expanded: (page.query.tag || "") !== "" && (page.query.tag || "").startsWith(modelData.title)
                            Text {
                                objectName: "issueBody"
                                Layout.fillWidth: true
                                Layout.leftMargin: 20
                                Layout.rightMargin: 40
                                text: modelData.desc
                                wrapMode: Text.Wrap
                                font.pixelSize: 13
                                color: "#555555"
                            }
                        }
                    }
                }
            }
        }
    }
}
