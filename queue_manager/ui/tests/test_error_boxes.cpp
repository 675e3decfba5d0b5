#include "apperror.h"
#include "error_boxes.h"
#include "platform/runtime.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

class TestErrorBoxes : public QObject {
    Q_OBJECT
private slots:
    void oneAtATimeAndNoTextTwiceWhileWaiting();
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

QTEST_MAIN(TestErrorBoxes)
#include "test_error_boxes.moc"
