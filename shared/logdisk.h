// Daily log file: the lines of a program's log in memory, a header when a run starts a new file and a
// closing line at the end of every run.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringConverter>
#include <functional>
#include <optional>

class QDateTime;

class Clock;

class TLogDisk {
public:
    enum TFileNameFormat {
        ffDateTimeFormat = 0,
        ffAppNameFormat = 1,
        ffDateFormat = 2,
        ffAppNameDateFormat = 3,
        ffAppTitleFormat = 4
    };
    enum TFileSavePath { spLogDirectory = 0, spAppDirectory = 1 };

    explicit TLogDisk(Clock& clock);
    TLogDisk(const TLogDisk&) = delete;
    TLogDisk& operator=(const TLogDisk&) = delete;

    TFileNameFormat FileNameFormat() const { return fileNameFormat_; }
    // ffAppNameFormat also sets MaxLogFiles to 0.
    void setFileNameFormat(TFileNameFormat f);
    TFileSavePath FileSavePath() const { return fileSavePath_; }
    // spAppDirectory also sets MaxLogFiles to 0.
    void setFileSavePath(TFileSavePath p);

    bool LogWithTime = true;      // no effect
    bool ContinuousWrite = false; // no effect
    bool IgnoreHeader = false;
    bool Active = false;
    int MaxLogFiles = 0;
    int instance = 0;
    std::function<void(TLogDisk& sender)> OnSaveEvent;

    // What the component takes from the program; empty means the running executable's file name,
    // its folder and the application title. folder, when set, replaces the folder of FileSavePath.
    QString exeName;
    QString exeFolder;
    QString title;
    QString folder;

    // Names the file, then takes up the day's file or writes the header and saves.
    // Raises FileError when the folder cannot be made or the file read or written.
    void loaded();
    // The end of a run: closing line, save, pruning of old files. Raises FileError like loaded().
    void finish();
    // One line of the run, with the time of day in front, appended to the file at once (the file is
    // never rewritten for it). Raises FileError when it cannot be written.
    void add_line(const QString& line);

    const QString& LogFileName() const { return logFileName_; }
    const QString& LogPath() const { return logPath_; }
    const QStringList& lines() const { return lines_; }

    // The folder of spLogDirectory for a title: APPDATA + "/Vek systems/Logs/" + field 1 + "/" +
    // fields 2 to 5 + "/", with fields cut at blanks from the title without "-" and with "/" as "_".
    static QString log_directory(const QString& appData, const QString& title);
    // The file name of a format for the date and time.
    static QString file_name(TFileNameFormat format, const QDateTime& now, const QString& exeName,
                             const QString& title, int instance);
    // The change-extension rule: the part from the last dot (after the last "/", "\" and ":") on
    // becomes ext, else ext is appended.
    static QString change_ext(const QString& name, const QString& ext);

private:
    void write_header();
    void write_footer();
    void save_log();
    void prune();
    QString exe_name() const;
    QString exe_folder() const;
    QString app_title() const;

    Clock& clock_;
    TFileNameFormat fileNameFormat_ = ffDateTimeFormat;
    TFileSavePath fileSavePath_ = spLogDirectory;
    QString logFileName_;
    QString logPath_;
    QStringList lines_;
    // Encoding of a file taken up at start, by its byte-order mark; none means the locale's 8-bit one.
    std::optional<QStringConverter::Encoding> encoding_;
    bool bom_ = false;
    bool finished_ = false;
};
