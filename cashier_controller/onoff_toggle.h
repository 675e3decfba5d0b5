// On/Off switch: a checkable control drawn as a slide switch with its state as text beside it.
// A click or the space bar flips it; toggled() reports every change of state.
#pragma once

#include <QAbstractButton>

class OnOffToggle : public QAbstractButton {
public:
    explicit OnOffToggle(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};
