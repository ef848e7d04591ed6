import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The desktop home: the connection's status and the line catalogue; a
// line opens the connection page.
RoutedPage {
    id: page
    Component.onCompleted: {
        app.connection.resumeEvents();
        app.refreshLines();
    }

    LineList {
        anchors.fill: parent
    }
}
