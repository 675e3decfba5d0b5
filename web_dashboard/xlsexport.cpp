/*
 * Builds an .xlsx workbook of statistics rows with libxlsxwriter in a private temporary folder and
 * returns the file's bytes. stats_workbook writes the grid_titles strings as row 0, then one row
 * per StatsRow from row 1. WorkbookGuard closes the workbook when a step throws before the final
 * close, and check turns every library error into a VekError. The folder and its files are removed
 * when the QTemporaryDir goes out of scope, after the bytes are read back.
 */
#include "xlsexport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <xlsxwriter.h>

const QStringList& grid_titles() {
    static const QStringList titles = {QStringLiteral("Visit date"), QStringLiteral("Position"),
                                       QStringLiteral("Total customers"), QStringLiteral("Total duration"),
                                       QStringLiteral("Average visit")};
    return titles;
}

namespace {

struct WorkbookGuard {
    lxw_workbook* wb = nullptr;
    // Closes only a workbook not yet released, so an exception thrown midway still frees the
    // library's state.
    ~WorkbookGuard() {
        if (wb) workbook_close(wb);
    }
};

// Throws a VekError naming the step and the library's message for any result other than success.
void check(lxw_error e, const char* what) {
    if (e != LXW_NO_ERROR)
        throw VekError(QStringLiteral("The export cannot be written (%1): %2")
                           .arg(QString::fromLatin1(what), QString::fromLatin1(lxw_strerror(e))));
}

void writeNumber(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const QVariant& v) {
    // A null value leaves the cell empty instead of writing 0.
    if (v.isNull()) return;
    check(worksheet_write_number(ws, row, col, v.toDouble(), nullptr), "number");
}

} // namespace

QByteArray stats_workbook(const QList<StatsRow>& rows) {
    // Private to this export: nobody else can read or swap the files while they are written.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/skyrail-XXXXXX"));
    if (!dir.isValid()) throw VekError(QStringLiteral("The export cannot be written: no temporary folder"));
    // Owner-only access, so other users cannot read or replace the files while they are written.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("export.xlsx")));
    const QByteArray tmp = QFile::encodeName(dir.path());

    lxw_workbook_options options{};
    // The library's own scratch files go into the same private folder; tmp must stay alive until
    // the close below.
    options.tmpdir = const_cast<char*>(tmp.constData());
    WorkbookGuard guard;
    guard.wb = workbook_new_opt(file.constData(), &options);
    if (!guard.wb) throw VekError(QStringLiteral("The export cannot be written: the workbook cannot be created"));
    lxw_worksheet* ws = workbook_add_worksheet(guard.wb, nullptr);
    lxw_format* date = workbook_add_format(guard.wb);
    format_set_num_format(date, "dd/mm/yyyy");
    lxw_format* dateTime = workbook_add_format(guard.wb);
    format_set_num_format(dateTime, "dd/mm/yyyy hh:mm:ss");
    if (!ws || !date || !dateTime) throw VekError(QStringLiteral("The export cannot be written: out of memory"));

    const QStringList& titles = grid_titles();
    for (int c = 0; c < titles.size(); ++c)
        check(worksheet_write_string(ws, 0, lxw_col_t(c), titles[c].toUtf8().constData(), nullptr), "header");
    worksheet_set_column(ws, 0, 0, 12, nullptr);
    worksheet_set_column(ws, 1, 1, 24, nullptr);
    worksheet_set_column(ws, 2, 4, 16, nullptr);

    lxw_row_t row = 1;
    for (const StatsRow& r : rows) {
        if (!r.visit_date.isNull()) {
            const QDateTime dt = r.visit_date.toDateTime();
            // Milliseconds become a fraction of a second: 12 s and 500 ms give 12.5.
            lxw_datetime x{dt.date().year(), dt.date().month(), dt.date().day(), dt.time().hour(),
                           dt.time().minute(), dt.time().second() + dt.time().msec() / 1000.0};
            // A time of exactly 00:00:00 is shown with the date-only format, any other time with
            // date and time.
            check(worksheet_write_datetime(ws, row, 0, &x, dt.time() == QTime(0, 0) ? date : dateTime), "date");
        }
        if (!r.position.isNull())
            check(worksheet_write_string(ws, row, 1, r.position.toString().toUtf8().constData(), nullptr), "title");
        writeNumber(ws, row, 2, r.total_cust);
        writeNumber(ws, row, 3, r.total_min);
        writeNumber(ws, row, 4, r.average_visit);
        ++row;
    }
    // Released from the guard before closing, so the workbook is not closed twice and a failed
    // close raises an error.
    lxw_workbook* wb = guard.wb;
    guard.wb = nullptr;
    check(workbook_close(wb), "close");

    QFile f(QString::fromLocal8Bit(file));
    if (!f.open(QIODevice::ReadOnly)) throw VekError(QStringLiteral("The export cannot be read back: %1").arg(f.errorString()));
    return f.readAll();
}
