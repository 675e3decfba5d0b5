#include "vekshell.h"
#include "clock.h"
#include "platform/sysinfo.h"
#include "platform/winregistry.h"
#include "vektools.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The program file for a name: a path as given (relative to the current directory), a bare name in
// the current directory, then in PATH. Empty when there is no such executable.
QString find_program(const QString& file) {
    if (file.contains(u'/')) {
        const QFileInfo fi(QDir::current(), file);
        return fi.isFile() && fi.isExecutable() ? fi.absoluteFilePath() : QString();
    }
    const QString here = QStandardPaths::findExecutable(file, {QDir::currentPath()});
    return here.isEmpty() ? QStandardPaths::findExecutable(file) : here;
}

bool looks_like_url(const QString& file) {
    const QUrl url(file, QUrl::StrictMode);
    return url.isValid() && url.scheme().size() > 1 && !url.isRelative();
}

// A desktop-entry value: backslash, newline, tab and CR escaped.
QString entry_value(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (c == u'\\')
            out += "\\\\";
        else if (c == u'\n')
            out += "\\n";
        else if (c == u'\t')
            out += "\\t";
        else if (c == u'\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// One word of a desktop-entry Exec line, quoted.
QString exec_word(const QString& word) {
    QString out = "\"";
    for (QChar c : word) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
        out += c;
        if (c == u'%') out += u'%';
    }
    return out + u'"';
}

// Starts the program in a session of its own, in the current directory, with descriptors 0 to 2 only
// (nothing else of this process, such as the database's files and locks, leaks into it). The
// intermediate child ends at once and is reaped here, so the program is adopted by init and leaves no
// zombie. Everything the children use is prepared before fork: between fork and exec only
// async-signal-safe calls run.
void start_detached(const QString& program, const QStringList& args) {
    std::vector<std::string> words;
    words.push_back(QFile::encodeName(program).toStdString());
    for (const QString& a : args) words.push_back(a.toLocal8Bit().toStdString());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int maxFd = int(::sysconf(_SC_OPEN_MAX));

    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void launch_program(const QString& file, const QString& arg1, const QString& arg2, const QString& arg3,
                    const QString& arg4, const QString& arg5, const QString& arg6, const QString& arg7,
                    const QString& arg8) {
    QStringList args;
    for (const QString* a : {&arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8})
        args.append(is_blank(*a) ? QString(u' ') : *a);
    const QString program = find_program(file);
    if (!program.isEmpty()) {
        start_detached(program, args);
        return;
    }
    const QFileInfo document(QDir::current(), file);
    if (!file.isEmpty() && document.exists())
        QDesktopServices::openUrl(QUrl::fromLocalFile(document.absoluteFilePath()));
    else if (looks_like_url(file))
        QDesktopServices::openUrl(QUrl(file));
}

void close_window(const QString& caption) {
    close_window(caption, Clock::instance());
}

void close_window(const QString& caption, Clock& clock) {
    if (const auto window = WindowRegistry::find(caption)) {
        WindowRegistry::postClose(*window);
        return;
    }
    clock.sleep(500);
}

bool is_remote_session() {
    return platform_remote_session();
}

QString logon_user_name() {
    return logon_user_name(platform_user_name());
}

QString logon_user_name(const std::optional<QString>& platformName) {
    if (!platformName || platformName->size() >= 255) return "Unknown";
    QString name = *platformName;
    name.remove(u'\'');
    return name;
}

void busy_panel(QLabel* panel, QWidget* form, QProgressBar* bar, int mode, int maximum, int position,
                bool focus) {
    if (mode == 1) {
        while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
        panel->hide();
        return;
    }
    if (mode != 0) return;
    if (!QApplication::overrideCursor())
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::changeOverrideCursor(Qt::WaitCursor);

    const QString caption = panel->text();
    const int captionWidth = QFontMetrics(form->font()).horizontalAdvance(caption);
    if (captionWidth > panel->width()) {
        const qint64 n = qint64(caption.size()) * panel->width() / captionWidth;
        panel->setText(n - 5 > 0 ? caption.left(n - 5) + "..." : QString("..."));
    }

    if (panel->parentWidget() != form) panel->setParent(form);
    const QRect outer = form->frameGeometry();
    panel->setGeometry((outer.width() - 300) / 2, (outer.height() - 200) / 2, 300, 100);
    panel->raise();

    if (bar->parentWidget() != panel) bar->setParent(panel);
    bar->setGeometry(10, 80, 280, 10);
    bar->setRange(0, std::max(maximum, 0));
    bar->setValue(position);
    bar->setVisible(maximum + position > 0);

    panel->show();
    panel->repaint();
    if (focus) panel->setFocus();
}

QStringList split_command_line(const QString& text) {
    QStringList words;
    QString word;
    bool inWord = false, quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\\') {
            qsizetype n = 0;
            while (i < text.size() && text.at(i) == u'\\') ++n, ++i;
            if (i < text.size() && text.at(i) == u'"') {
                word += QString(n / 2, u'\\');
                if (n % 2)
                    word += u'"';
                else
                    --i; // the quote toggles quoting on the next turn
            } else {
                word += QString(n, u'\\');
                --i;
            }
            inWord = true;
        } else if (c == u'"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (inWord) words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.append(word);
    return words;
}

void create_shortcut(const QString& target, const QString& linkFile, const QString& description,
                     const QString& arguments) {
    QString path = linkFile;
    if (path.endsWith(".lnk", Qt::CaseInsensitive)) path = path.chopped(4) + ".desktop";
    const QFileInfo targetInfo(target);
    QString folder = targetInfo.absolutePath();
    if (!folder.endsWith(u'/')) folder += u'/';
    QString exec = exec_word(target);
    for (const QString& word : split_command_line(arguments)) exec += u' ' + exec_word(word);

    QString text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + entry_value(QFileInfo(path).completeBaseName()) + "\n";
    if (!description.isEmpty()) text += "Comment=" + entry_value(description) + "\n";
    text += "Exec=" + entry_value(exec) + "\n";
    text += "Path=" + entry_value(folder) + "\n";
    text += "Terminal=false\n";

    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(text.toUtf8());
    if (!f.commit()) return;
    QFile::setPermissions(path,
                          QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

QString special_folder(int folderId) {
    QString path = platform_special_folder(folderId);
    if (!path.isEmpty() && !path.endsWith(u'/')) path += u'/';
    return path;
}
