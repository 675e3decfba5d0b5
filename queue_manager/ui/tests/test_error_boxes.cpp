#include "apperror.h"
#include "error_boxes.h"
#include "platform/runtime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

class TestErrorBoxes : public QObject {
    Q_OBJECT
private slots:
    void oneAtATimeAndNoTextTwiceWhileWaiting();
    void closingShowsWaitingErrorsWithinItsBound();
    void captionReadsInFull();
};

void TestErrorBoxes::oneAtATimeAndNoTextTwiceWhileWaiting() {
    set_application_title(QStringLiteral("Tillmaster - Vek systems"));
    install_error_boxes();
    QStringList shown;
    int open = 0, most = 0;
    // Closes each box as it shows, noting its caption and text and how many were open at once.
    QTimer closer;
    closer.setInterval(5);
    connect(&closer, &QTimer::timeout, [&] {
        const QList<QWidget*> tops = QApplication::topLevelWidgets();
        open = 0;
        for (QWidget* w : tops)
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) ++open;
        most = std::max(most, open);
        for (QWidget* w : tops) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            shown << box->windowTitle() + u'|' + box->text();
            // A new error while this one shows: queued behind it, once.
            if (shown.size() == 1) {
                report_error(QStringLiteral("second"));
                report_error(QStringLiteral("second"));
            }
            box->done(0);
        }
    });
    closer.start();
    report_error(QStringLiteral("first"));
    report_error(QStringLiteral("first"));
    QTRY_COMPARE(shown.size(), 2);
    QTest::qWait(100);
    QCOMPARE(shown, (QStringList{"Tillmaster - Vek systems|first", "Tillmaster - Vek systems|second"}));
    QCOMPARE(most, 1);
    // Once shown, the same text can come again.
    report_error(QStringLiteral("first"));
    QTRY_COMPARE(shown.size(), 3);
    set_error_sink({});
}

// At a close the waiting errors show at once, one box at a time; a box nobody answers closes itself
// at the bound, and no box of the queued show comes after.
void TestErrorBoxes::closingShowsWaitingErrorsWithinItsBound() {
    install_error_boxes();
    QStringList shown;
    int most = 0;
    QTimer watcher;
    watcher.setInterval(5);
    connect(&watcher, &QTimer::timeout, [&] {
        int open = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                ++open;
                if (!shown.contains(box->text())) shown << box->text();
                if (box->text() == "answered") box->done(0);
            }
        most = std::max(most, open);
    });
    watcher.start();
    report_error(QStringLiteral("answered"));
    report_error(QStringLiteral("left open"));
    QElapsedTimer t;
    t.start();
    show_pending_errors(1500);
    QVERIFY2(t.elapsed() >= 1000 && t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(shown, (QStringList{"answered", "left open"}));
    QCOMPARE(most, 1);
    // The bound passed: what waits goes to standard error without a box.
    report_error(QStringLiteral("late"));
    t.restart();
    show_pending_errors(0);
    QVERIFY(t.elapsed() < 1000);
    QTest::qWait(200);
    QCOMPARE(shown.size(), 2);
    set_error_sink({});
}

// A box with a short text is as wide as its caption needs, title bar buttons included.
void TestErrorBoxes::captionReadsInFull() {
    fit_message_box_captions();
    fit_message_box_captions(); // once is enough, twice does no harm
    QMessageBox box(QMessageBox::Information, QStringLiteral("Tillmaster - Vek systems"), QStringLiteral("Ok"),
                    QMessageBox::Ok);
    QMessageBox bare(QMessageBox::Information, QStringLiteral("T"), QStringLiteral("Ok"), QMessageBox::Ok);
    box.show();
    bare.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QFont bold = box.font();
    bold.setBold(true);
    QVERIFY(box.width() >= QFontMetrics(bold).horizontalAdvance(box.windowTitle()) + 140);
    QVERIFY(box.width() > bare.width());
}

QTEST_MAIN(TestErrorBoxes)
#include "test_error_boxes.moc"
