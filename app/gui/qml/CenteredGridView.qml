import QtQuick

// A grid whose columns sit centred once more items exist than fit in a row.
GridView {
    id: gridView

    property int minMargin: 10
    property real availableWidth: (parent ? parent.width : 0) - 2 * minMargin
    property int itemsPerRow: Math.trunc(availableWidth / cellWidth)
    property real horizontalMargin: itemsPerRow < count && availableWidth >= cellWidth
                                    ? (availableWidth % cellWidth) / 2 : minMargin

    // The margins are assigned, not bound: a binding would be broken by the
    // view's own margin handling.
    function updateMargins() {
        leftMargin = horizontalMargin
        rightMargin = horizontalMargin
        // The view keeps its horizontal position when a margin changes, which
        // would leave the columns where the old margin put them.
        contentX = originX - leftMargin
    }

    boundsBehavior: Flickable.OvershootBounds

    onHorizontalMarginChanged: updateMargins()
    Component.onCompleted: updateMargins()
}
