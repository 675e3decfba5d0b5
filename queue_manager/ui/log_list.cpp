/*
 * Paints a list of lines it holds by reference, one row each, in a scroll area whose vertical bar
 * counts lines: its value is the first line shown and its page step the number of whole rows that
 * fit. linesChanged and resizeEvent recompute that range. paintEvent draws downward from topRow
 * and highlights current_, and a press selects the row under the pointer. The list's owner must
 * outlive the widget and call linesChanged after each change.
 */
#include "log_list.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

LogList::LogList(const QStringList& lines, QWidget* parent) : QAbstractScrollArea(parent), lines_(lines) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
}

int LogList::rowHeight() const { return fontMetrics().height() + 1; }

int LogList::topRow() const { return verticalScrollBar()->value(); }

void LogList::updateRange() {
    // For example, a 100 px viewport with 16 px rows shows 6 rows; with 20 lines the range is 0 to
    // 14.
    const int visible = std::max(1, viewport()->height() / rowHeight());
    verticalScrollBar()->setPageStep(visible);
    verticalScrollBar()->setRange(0, std::max(0, int(lines_.size()) - visible));
}

void LogList::linesChanged() {
    current_ = int(lines_.size()) - 1;
    updateRange();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    viewport()->update();
}

void LogList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateRange();
}

void LogList::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const int h = rowHeight();
    const int first = topRow();
    const int n = int(lines_.size());
    const int w = viewport()->width();
    for (int row = first, y = 0; row < n && y < viewport()->height(); ++row, y += h) {
        const QRect r(0, y, w, h);
        if (row == current_) {
            p.fillRect(r, palette().highlight());
            p.setPen(palette().highlightedText().color());
        } else {
            p.setPen(palette().text().color());
        }
        p.drawText(r.adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, lines_.at(row));
    }
}

void LogList::mousePressEvent(QMouseEvent* event) {
    // For example, a press at y 40 with rows 16 px high and topRow 3 selects row 5; presses below
    // the last line do nothing.
    const int row = topRow() + int(event->position().y()) / rowHeight();
    if (row >= 0 && row < lines_.size()) {
        current_ = row;
        viewport()->update();
    }
}

void LogList::mouseDoubleClickEvent(QMouseEvent*) { emit doubleClicked(); }
