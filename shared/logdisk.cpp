/*
 * Keeps a run's log as lines in memory and in one file whose folder and name come from the format
 * and save-path settings. loaded must run first: it names the file, then either reads back the
 * lines of the day's existing file or starts with a header and rewrites the file. add_line then
 * appends single lines to the file. finish adds the closing line, rewrites the whole file from
 * lines_ and prunes old logs. Before loaded, or while Active is false, nothing is written.
 */
#include "logdisk.h"

#include "clock.h"
#include "errors.h"
#include "platform/runtime.h"
#include "platform/sysinfo.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>

namespace {

QString with_slash(const QString& folder) {
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

} // namespace

TLogDisk::TLogDisk(Clock& clock) : clock_(clock) {}

// This setter and the next only reset MaxLogFiles at the moment they are called, so pruning comes
// back if MaxLogFiles is set again afterwards.
void TLogDisk::setFileNameFormat(TFileNameFormat f) {
    fileNameFormat_ = f;
    if (f == ffAppNameFormat) MaxLogFiles = 0;
}

void TLogDisk::setFileSavePath(TFileSavePath p) {
    fileSavePath_ = p;
    if (p == spAppDirectory) MaxLogFiles = 0;
}

QString TLogDisk::exe_name() const {
    if (!exeName.isEmpty()) return exeName;
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

QString TLogDisk::exe_folder() const {
    if (!exeFolder.isEmpty()) return with_slash(exeFolder);
    return with_slash(QCoreApplication::applicationDirPath());
}

QString TLogDisk::app_title() const { return title.isEmpty() ? application_title() : title; }

// For example, "app.exe" with ".log" gives "app.log", while "dir.v1/app" gives "dir.v1/app.log"
// because its dot lies before the last "/".
QString TLogDisk::change_ext(const QString& name, const QString& ext) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const qsizetype sep = std::max({name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'), name.lastIndexOf(u':')});
    if (dot >= 0 && dot > sep) return name.left(dot) + ext;
    return name + ext;
}

// For example, the title "Till Desk-2 North Hall A" gives appData + "Vek
// systems/Logs/Till/Desk2NorthHallA/".
QString TLogDisk::log_directory(const QString& appData, const QString& title) {
    QString t = title;
    t.replace(u'/', u'_');
    t.remove(u'-');
    QString folder = with_slash(appData) + QStringLiteral("Vek systems/Logs/");
    folder += get_field(t, 1, u' ') + u'/';
    for (int k = 2; k <= 5; ++k) folder += get_field(t, std::uint8_t(k), u' ');
    return folder + u'/';
}

QString TLogDisk::file_name(TFileNameFormat format, const QDateTime& now, const QString& exeName,
                            const QString& title, int instance) {
    // Instance 0 or less adds no number, while instance 2 makes every name end in "2.log".
    const QString s = instance > 0 ? QString::number(instance) : QString();
    const QString d = now.toString(QStringLiteral("yyyy_MM_dd"));
    const QString log = s + QStringLiteral(".log");
    switch (format) {
    case ffDateTimeFormat:
        return now.toString(QStringLiteral("yyyy_MM_dd_HH_mm_ss")) + log;
    case ffAppNameFormat:
        return change_ext(exeName, log);
    case ffDateFormat:
        return d + log;
    case ffAppNameDateFormat:
        return d + u'_' + change_ext(exeName, log);
    case ffAppTitleFormat: {
        // For example, the title "Desk 1/A" with instance 2: change_ext appends to "Desk 1/A_",
        // the "/" becomes "_" and blanks go, giving the date + "_Desk1_A_2.log".
        QString name = d + u'_' + change_ext(title + u'_', log);
        name.replace(u'/', u'_');
        name.remove(QStringLiteral("RUVO"));
        name.remove(u' ');
        name.remove(u'-');
        return name;
    }
    }
    // Only a value outside the enumerators gets here, and it adds nothing to the folder.
    return QString();
}

void TLogDisk::loaded() {
    const QDateTime now = clock_.currentDateTime();
    QString dir;
    // An explicit folder wins over the save-path setting.
    if (!folder.isEmpty())
        dir = with_slash(folder);
    else if (fileSavePath_ == spLogDirectory)
        dir = log_directory(app_data_folder(), app_title());
    else
        dir = exe_folder();
    logFileName_ = dir + file_name(fileNameFormat_, now, exe_name(), app_title(), instance);

    // Only these formats name one file per day, so a later run of the same day continues it
    // without a new header. ffAppNameFormat keeps a fixed name but is rewritten with a header on
    // every run.
    const bool daily = fileNameFormat_ == ffDateFormat || fileNameFormat_ == ffAppNameDateFormat ||
                       fileNameFormat_ == ffAppTitleFormat;
    if (daily && QFileInfo(logFileName_).isFile()) {
        QFile file(logFileName_);
        if (!file.open(QIODevice::ReadOnly))
            throw FileError(QStringLiteral("Cannot open \"%1\": %2").arg(logFileName_, file.errorString()));
        const QByteArray bytes = file.readAll();
        encoding_ = QStringConverter::encodingForData(bytes);
        bom_ = encoding_.has_value();
        // A file without a byte-order mark is read with the locale's 8-bit encoding, and save_log
        // writes it back the same way.
        QStringDecoder decode(encoding_.value_or(QStringConverter::System), QStringConverter::Flag::ConvertInitialBom);
        QString text = decode(bytes);
        // ConvertInitialBom keeps a leading mark as U+FEFF, which would otherwise start the first
        // line.
        if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
        lines_ = read_text_lines(text.toUtf8());
        return;
    }
    // A new file: the header goes into lines_ and the whole file is written at once.
    write_header();
    save_log();
}

void TLogDisk::write_header() {
    if (IgnoreHeader) return;
    lines_ << QStringLiteral("Application:") + exe_name() << QStringLiteral("Path:") + exe_folder()
           << QStringLiteral("UserName:") + platform_user_name().value_or(QString())
           << QStringLiteral("ComputerName:") + computer_name() << QString(65, u'-');
}

void TLogDisk::write_footer() {
    if (IgnoreHeader) return;
    lines_ << QString(65, u'-');
}

void TLogDisk::save_log() {
    if (!Active || logFileName_.isEmpty()) return;
    // mkpath succeeds on a folder that already exists, and the isDir test rejects a path that
    // names something else.
    const QString dir = QFileInfo(logFileName_).path();
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
        throw FileError(QStringLiteral("Cannot create the folder \"%1\"").arg(dir));
    logPath_ = with_slash(dir);

    QString text;
    for (const QString& line : lines_) text += line + QStringLiteral("\r\n");
    QByteArray bytes;
    // A taken-up file keeps its encoding, and its byte-order mark is written again only when it
    // had one.
    if (encoding_) {
        QStringEncoder encode(*encoding_, bom_ ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
        bytes = encode(text);
    } else {
        QStringEncoder encode(QStringConverter::System);
        bytes = encode(text);
    }
    // QSaveFile writes to a temporary file and replaces the log only on commit, so a failed write
    // leaves the previous file as it was.
    QSaveFile out(logFileName_);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw FileError(QStringLiteral("Cannot write \"%1\": %2").arg(logFileName_, out.errorString()));
    if (OnSaveEvent) OnSaveEvent(*this);
}

void TLogDisk::finish() {
    // finished_ makes a second call do nothing and stops add_line from writing after the closing
    // line.
    if (finished_) return;
    finished_ = true;
    write_footer();
    save_log();
    if (MaxLogFiles > 0) prune();
}

void TLogDisk::prune() {
    if (logFileName_.isEmpty()) return;
    const QString dir = with_slash(QFileInfo(logFileName_).path());
    QStringList files;
    const QFileInfoList entries =
        QDir(dir).entryInfoList({QStringLiteral("*.log")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& fi : entries) files << dir + fi.fileName();
    // A case-insensitive name order puts date-led names oldest first, so those are the ones
    // removed.
    std::sort(files.begin(), files.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    // The run's own file is never deleted.
    const QString own = QFileInfo(logFileName_).absoluteFilePath();
    files.removeIf([&](const QString& f) { return QFileInfo(f).absoluteFilePath() == own; });
    // For example, MaxLogFiles 3 and five .log files in the folder, one of them the run's own,
    // give 4 + 1 − 3 = 2, so the first two names are deleted. Every *.log file in the folder
    // counts, not just this program's.
    const qsizetype extra = files.size() + (QFileInfo::exists(own) ? 1 : 0) - MaxLogFiles;
    for (qsizetype i = 0; i < extra && i < files.size(); ++i) QFile::remove(files.at(i));
}

void TLogDisk::add_line(const QString& line) {
    // Also does nothing before loaded has named the file and after finish.
    if (!Active || logFileName_.isEmpty() || finished_) return;
    const QString text = clock_.currentDateTime().toString(QStringLiteral("HH:mm:ss ")) + line;
    lines_ << text;
    QByteArray bytes;
    // Appended bytes never carry a byte-order mark, whatever the file started with.
    if (encoding_) {
        QStringEncoder encode(*encoding_);
        bytes = encode(text + QStringLiteral("\r\n"));
    } else {
        QStringEncoder encode(QStringConverter::System);
        bytes = encode(text + QStringLiteral("\r\n"));
    }
    QFile out(logFileName_);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append) || out.write(bytes) != bytes.size() || !out.flush())
        throw FileError(QStringLiteral("Cannot write \"%1\": %2").arg(logFileName_, out.errorString()));
}
