import QtQuick

// A first page for the stream page tests: it makes pages from inside the
// main window, as the application grid does, so their names (window,
// stackView, toolBar, the error dialog) resolve as in the program.
Item {
    objectName: "pageMaker"
    focus: true

    function make(url, properties) {
        var component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.error(component.errorString())
            return null
        }
        return component.createObject(stackView, properties)
    }
}
