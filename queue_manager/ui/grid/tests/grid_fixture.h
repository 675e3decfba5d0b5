// A program folder in a temporary directory with a real embedded database, the data module and the
// grid with its editors on a shown window; errors are recorded instead of shown.
#pragma once

#include "apperror.h"
#include "createdb.h"
#include "dbs.h"
#include "grid_editors.h"
#include "positions_grid.h"
#include "on_modal.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>

// Keeps what the choosers set, starting from fixed values so a test can tell whether a chooser
// wrote anything.
struct RecordedSettings : ChooserSettings {
    QString fullcashiers = QStringLiteral("wait.mp4");
    QString closedcashiers = QStringLiteral("closed.mp4");
    QString check_cam = QStringLiteral("-1");
    QString check_cam_title = QStringLiteral("Select");
    void set_fullcashiers(const QString& p) override { fullcashiers = p; }
    void set_closedcashiers(const QString& p) override { closedcashiers = p; }
    void set_check_cam(const QString& hint, const QString& caption) override {
        check_cam = hint;
        check_cam_title = caption;
    }
};

// The columns of a row that insert writes; a null QVariant is stored as SQL null.
struct Row {
    QVariant title, active, camera, delay;
};

class GridFixture {
public:
    QTemporaryDir dir;
    QString cur;
    QStringList errors;
    std::unique_ptr<Tdbs> dbs;
    std::unique_ptr<QWidget> window;
    TPositionsGrid* gram = nullptr;
    GridEditors* editors = nullptr;
    RecordedSettings settings;

    GridFixture() {
        // The program folder ends in "/", as Tdbs and GridEditors join file names straight onto
        // it.
        cur = dir.path() + QLatin1Char('/');
        set_error_sink([this](const QString& m) { errors << m; });
    }
    ~GridFixture() {
        // The window holding the grid goes first, while the sink still records any error its
        // teardown reports.
        window.reset();
        set_error_sink({});
    }

    void makeDb() { create_database_if_missing(cur + QStringLiteral("dbs/main.fdb")); }

    // Opens the data module (recording its error) and builds the window.
    void start() {
        // The old grid refers to the old dataset, so it is destroyed before a new Tdbs replaces
        // that dataset.
        window.reset();
        dbs = std::make_unique<Tdbs>(cur);
        try {
            // A failure is only recorded; the window is still built, so a test can watch the grid
            // over a dataset that did not open.
            dbs->DataModuleCreate();
        } catch (const std::exception& e) {
            errors << error_message(e);
        }
        window = std::make_unique<QWidget>();
        window->resize(900, 400);
        auto* layout = new QVBoxLayout(window.get());
        gram = new TPositionsGrid(dbs->positions, window.get());
        layout->addWidget(gram);
        editors = new GridEditors(*gram, settings, cur, window.get());
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    int insert(const Row& r) {
        dbs->genquery.exec(
            QStringLiteral("insert into \"positions\" (\"title\",\"active\",\"camera\",\"delay\") "
                           "values (:t,:a,:c,:d)"),
            {r.title, r.active, r.camera, r.delay});
        // The new row's key is taken as the largest aa in the table.
        const int aa =
            dbs->genquery.exec(QStringLiteral("select max(\"aa\") from \"positions\"")).rows[0][0].toInt();
        // The dataset re-reads the table and the model resets, so the grid shows the inserted row.
        dbs->positions.Refresh();
        gram->reload();
        return aa;
    }

    QVariant stored(int aa, const QString& field) {
        const auto q = dbs->genquery.exec(
            QStringLiteral("select \"%1\" from \"positions\" where \"aa\"=:aa").arg(field), {aa});
        // A text marker for a missing row keeps it apart from a stored null.
        return q.isEmpty() ? QVariant(QStringLiteral("<no row>")) : q.rows[0][0];
    }
    int storedRows() {
        return dbs->genquery.exec(QStringLiteral("select count(*) from \"positions\"")).rows[0][0].toInt();
    }

    QModelIndex cell(int row, int column) const { return gram->positionsModel()->index(row, column); }
    QString shown(int row, int column) const { return cell(row, column).data().toString(); }

    // Opens the editor of a cell as a user does (current cell, F2) and returns it.
    QWidget* editCell(int row, int column) {
        gram->setFocus();
        gram->setCurrentIndex(cell(row, column));
        // F2 is the view's EditKeyPressed trigger; the result is null when no editor opened.
        QTest::keyClick(gram, Qt::Key_F2);
        return gram->positionsDelegate()->openEditor();
    }
};

