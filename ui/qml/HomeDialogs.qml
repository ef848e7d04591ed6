import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The home shells' dialogs: the user guide, the new-version and the
// update-required dialogs, and the plan checks of quick connect.
Item {
    id: home
    // The desktop guide has all four items, the phone guide the last three.
    property bool desktop: true
    property Item shell: null

    function start() {
        if (pages.openHome())
            guide.open();
        const kind = pages.checkForUpdate();
        if (kind !== "")
            Qt.callLater(() => {
                if (home.shell === null || !home.shell.visible)
                    return;
                if (kind === "new")
                    newVersion.open();
                else
                    required.open();
            });
    }
    function planDialog(name) { plans.show(name); }

    readonly property var version: pages.settingsRevision >= 0 ? app.settings.siteVersion : ({})
    readonly property int contentWidth: home.shell && home.shell.width >= 400 ? 340 : Math.round((home.shell ? home.shell.width : 400) * 0.8)

    PlanDialogs { id: plans }

    PageDialog {
        id: guide
        objectName: "guideDialog"
        heading: qsTr("User's Guide")
        closePolicy: Popup.NoAutoClose
        message: (home.desktop ? qsTr(". Using this software does not allow you to access the Internet anonymously") + "\n" : "")
                 + qsTr(". The news from the internet is full of mud and sand. Please always maintain a skeptical attitude towards what you see and hear.") + "\n"
                 + qsTr(". We have a blacklist risk control system. Visiting malicious websites or websites that pose a threat to national security can trigger risk control and result in account suspension.") + "\n"
                 + qsTr(". New users will receive 2GB of free data, limited to daily use")
        buttons: [{ "name": "know", "text": qsTr("I Know") }]
        onChosen: pages.acknowledgeGuide()
    }

    component VersionDialog: Dialog {
        id: vd
        property alias body: bodyText.text
        property var buttons: []
        signal chosen(string name)
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: home.contentWidth + 48
        padding: 20
        ScrollView {
            width: vd.availableWidth
            height: Math.min(bodyText.implicitHeight, (vd.parent ? vd.parent.height : 600) / 2)
            contentWidth: availableWidth
            Text {
                id: bodyText
                objectName: vd.objectName + "Body"
                width: vd.availableWidth
                wrapMode: Text.Wrap
                font.pixelSize: 14
            }
        }
        footer: Flow {
            width: vd.width
            padding: 12
            spacing: 8
            Repeater {
                model: vd.buttons
                delegate: Button {
                    required property var modelData
                    objectName: "dialogButton:" + modelData.name
                    text: modelData.text
                    flat: true
                    onClicked: vd.chosen(modelData.name)
                }
            }
        }
    }

    VersionDialog {
        id: newVersion
        objectName: "newVersionDialog"
        title: qsTr("New Version Available")
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        body: qsTr("New version") + ": " + (home.version.version || "") + "\n" + (home.version.note || "")
        buttons: [{ "name": "later", "text": qsTr("Remind Me Later") },
                  { "name": "skip", "text": qsTr("Skip This Version") },
                  { "name": "upgrade", "text": qsTr("Upgrade Now") }]
        onChosen: (name) => {
            if (name === "skip")
                pages.skipVersion(home.version.version || "");
            close();
            if (name === "upgrade")
                pages.openDownloadPage();
        }
    }
    VersionDialog {
        id: required
        objectName: "requiredDialog"
        title: "\u26a0 " + qsTr("Update Required")
        closePolicy: Popup.NoAutoClose
        body: qsTr("Your current version is too old and is no longer supported. Please download the latest version from our official website:")
              + "\n" + pages.sysText("web_side")
        buttons: [{ "name": "upgrade", "text": qsTr("Upgrade Now") }]
        onChosen: {
            close();
            pages.openDownloadPage();
        }
    }
}
