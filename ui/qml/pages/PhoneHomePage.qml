import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The phone home: the line list and the Me tab.
RoutedPage {
    id: page
    Component.onCompleted: {
        app.connection.resumeEvents();
        app.refreshLines();
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            LineList {}
            MeTab {}
        }
        TabBar {
            id: tabs
            Layout.fillWidth: true
            currentIndex: 1
            TabButton { text: qsTr("Lines") }
            TabButton { text: qsTr("Me") }
        }
    }
}
