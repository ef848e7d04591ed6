import QtQuick
import ".."

// The line list as a page of its own.
RoutedPage {
    id: page
    LineList { anchors.fill: parent }
}
