import QtQuick
import QtTest

import "qrc:/gui"

// The grid's columns are centred once more items exist than fit in one row.
TestCase {
    id: testCase
    name: "CenteredGridView"
    when: windowShown
    visible: true
    width: 1600
    height: 800

    Item {
        id: container
        height: 800
    }

    Component {
        id: gridComponent
        CenteredGridView {
            anchors.fill: parent
            cellWidth: 310
            cellHeight: 330
            delegate: Item {
                width: 300
                height: 320
            }
        }
    }

    function test_margins_data() {
        return [
            { tag: "five in 1400", width: 1400, count: 5, available: 1380, perRow: 4, margin: 70 },
            { tag: "three in 1400", width: 1400, count: 3, available: 1380, perRow: 4, margin: 10 },
            { tag: "a full row in 1400", width: 1400, count: 4, available: 1380, perRow: 4, margin: 10 },
            { tag: "seven in 1000", width: 1000, count: 7, available: 980, perRow: 3, margin: 25 },
            { tag: "exactly one cell", width: 330, count: 2, available: 310, perRow: 1, margin: 0 },
            { tag: "narrower than a cell", width: 300, count: 2, available: 280, perRow: 0, margin: 10 },
            { tag: "none", width: 1400, count: 0, available: 1380, perRow: 4, margin: 10 },
        ]
    }

    function test_margins(data) {
        container.width = data.width
        var grid = createTemporaryObject(gridComponent, container, { model: data.count })
        verify(grid)
        compare(grid.minMargin, 10)
        compare(grid.availableWidth, data.available)
        compare(grid.itemsPerRow, data.perRow)
        compare(grid.horizontalMargin, data.margin)
        compare(grid.leftMargin, data.margin)
        compare(grid.rightMargin, data.margin)
        compare(grid.boundsBehavior, Flickable.OvershootBounds)
        if (data.count > 0) {
            // The first column starts at the margin.
            waitForRendering(grid)
            var first = grid.itemAtIndex(0)
            verify(first)
            compare(first.mapToItem(grid, 0, 0).x, data.margin)
        }
    }

    function firstColumnAt(grid, x) {
        var first = grid.itemAtIndex(0)
        verify(first)
        compare(first.mapToItem(grid, 0, 0).x, x)
    }

    // The margins, and the columns with them, follow the width and the
    // number of items.
    function test_marginsFollowChanges() {
        container.width = 1400
        var grid = createTemporaryObject(gridComponent, container, { model: 3 })
        compare(grid.leftMargin, 10)
        firstColumnAt(grid, 10)
        grid.model = 5
        compare(grid.leftMargin, 70)
        compare(grid.rightMargin, 70)
        firstColumnAt(grid, 70)
        container.width = 1000
        compare(grid.leftMargin, 25)
        compare(grid.rightMargin, 25)
        firstColumnAt(grid, 25)
        container.width = 200
        compare(grid.leftMargin, 10)
        firstColumnAt(grid, 10)
    }
}
