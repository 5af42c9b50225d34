import QtQuick
import QtQuick.Controls

import SystemProperties 1.0

// Help is offered only where a browser can open the help page.
NavigableMessageDialog {
    standardButtons: SystemProperties.hasBrowser ? Dialog.Ok | Dialog.Help : Dialog.Ok
}
