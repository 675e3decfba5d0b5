// The activity log list: paints the lines of a text list it does not own, one fixed-height row each.
#pragma once

#include <QAbstractScrollArea>
#include <QStringList>

class LogList : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit LogList(const QStringList& lines, QWidget* parent = nullptr);

    // After lines were added or dropped: selects the last line, scrolls it into view and asks for
    // one repaint (nothing is painted until the event loop runs).
    void linesChanged();
    int currentRow() const { return current_; }
    int rowHeight() const;
    // First line in view.
    int topRow() const;

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void updateRange();
    const QStringList& lines_;
    int current_ = -1;
};
