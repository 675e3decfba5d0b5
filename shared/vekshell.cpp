/*
 * Starts external programs and documents detached from this process, and offers small shell
 * helpers for closing windows, the logon name, a busy panel, command-line splitting, shortcuts and
 * special folders. launch_program turns a name into an executable with find_program and spawns it
 * through start_detached; failing that, it hands an existing file or a URL to the desktop.
 * start_detached registers each spawned pid with the Reaper singleton, whose thread polls pidfds
 * and reaps children as they end. create_shortcut splits its arguments with split_command_line,
 * quotes them with exec_word and escapes the lines with entry_value to build a desktop entry.
 */
#include "vekshell.h"
#include "clock.h"
#include "platform/sysinfo.h"
#include "platform/winregistry.h"
#include "safefile.h"
#include "vektools.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The program file for a name: a path as given (relative to the current directory), a bare name in
// the current directory, then in PATH. Empty when there is no such executable.
QString find_program(const QString& file) {
    // A slash makes the name a path, resolved against the current directory: "bin/tool" becomes
    // the current directory plus bin/tool, and it must be an executable regular file.
    if (file.contains(u'/')) {
        const QFileInfo fi(QDir::current(), file);
        return fi.isFile() && fi.isExecutable() ? fi.absoluteFilePath() : QString();
    }
    // The current directory is searched before PATH, so a program there shadows one of the same
    // name in PATH.
    const QString here = QStandardPaths::findExecutable(file, {QDir::currentPath()});
    return here.isEmpty() ? QStandardPaths::findExecutable(file) : here;
}

bool looks_like_url(const QString& file) {
    const QUrl url(file, QUrl::StrictMode);
    // The scheme must be longer than one character, so a one-letter prefix before a colon is never
    // taken as a URL scheme.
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
        // Inside double quotes, ", `, $ and backslash get a backslash and % is doubled, so the
        // word a"b%c becomes "a\"b%%c".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
        out += c;
        if (c == u'%') out += u'%';
    }
    return out + u'"';
}

// Reaps the started programs when they end, so that none stays a zombie: one thread waits on a pidfd
// per running child (without pidfds, a thread per child waits for it).
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper; // lives to the end of the process
        return *r;
    }
    void watch(pid_t pid) {
        // If pidfd_open fails or the eventfd could not be made, a detached thread blocks in
        // waitpid for this one child, retrying on EINTR.
        const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0 || wake_ < 0) {
            if (fd >= 0) ::close(fd);
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return;
        }
        {
            // New children reach the poll thread through added_ under the mutex; the eventfd write
            // then wakes poll so the new pidfd is watched from the next turn.
            std::lock_guard lock(mutex_);
            added_.push_back({pid, fd});
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

private:
    struct Child {
        pid_t pid;
        int fd;
    };
    // With no eventfd, no thread is started and watch always takes the thread-per-child path.
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ >= 0) std::thread([this] { run(); }).detach();
    }
    void run() {
        std::vector<Child> children;
        for (;;) {
            // Slot 0 is the eventfd and slot i is children[i-1]; the list is rebuilt every turn
            // from children.
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            for (const Child& c : children) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                // One read resets the counter, however many watch calls wrote to it.
                [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                // Newly added children go to the end, after the slots polled this turn, so the
                // loop below still pairs slot i with children[i-1].
                children.insert(children.end(), added_.begin(), added_.end());
                added_.clear();
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const Child c = children[i - 1];
                // WNOHANG returns 0 while the child still runs, so its pidfd is kept; otherwise it
                // is closed.
                if (::waitpid(c.pid, nullptr, WNOHANG) == 0) continue;
                ::close(c.fd);
                // Entries are only marked here and erased after the loop, so indexes stay aligned
                // with fds.
                children[i - 1].fd = -1;
            }
            std::erase_if(children, [](const Child& c) { return c.fd < 0; });
        }
    }
    int wake_;
    std::mutex mutex_;
    std::vector<Child> added_;
};

// Starts the program in a session of its own, in the current directory, with descriptors 0 to 2 only
// (nothing else of this process, such as the database's files and locks, leaks into it), signals at
// their defaults and none blocked. posix_spawn shares the address space until the exec, so a start
// costs the same however large this process is; the reaper collects the program when it ends.
bool start_detached(const QString& program, const QStringList& args) {
    // words owns the strings, keeping the argv pointers valid through posix_spawn.
    std::vector<std::string> words;
    words.push_back(QFile::encodeName(program).toStdString());
    for (const QString& a : args) words.push_back(a.toLocal8Bit().toStdString());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawnattr_init(&attr);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so program must be a path; launch_program passes the
    // absolute path from find_program.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    // rc is an error number; on failure there is no child, so nothing is handed to the reaper.
    if (rc != 0) return false;
    Reaper::instance().watch(pid);
    return true;
}

} // namespace

void launch_program(const QString& file, const QString& arg1, const QString& arg2, const QString& arg3,
                    const QString& arg4, const QString& arg5, const QString& arg6, const QString& arg7,
                    const QString& arg8) {
    QStringList args;
    // Arguments that is_blank accepts become a single space, so all eight always reach the program
    // and each keeps its position.
    for (const QString* a : {&arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8})
        args.append(is_blank(*a) ? QString(u' ') : *a);
    const QString program = find_program(file);
    if (!program.isEmpty()) {
        start_detached(program, args);
        return;
    }
    const QFileInfo document(QDir::current(), file);
    // An empty name is never opened as a document; an existing file goes to the desktop's default
    // handler.
    if (!file.isEmpty() && document.exists())
        QDesktopServices::openUrl(QUrl::fromLocalFile(document.absoluteFilePath()));
    else if (looks_like_url(file))
        QDesktopServices::openUrl(QUrl(file));
}

bool start_program(const QString& program, const QStringList& args) {
    return start_detached(program, args);
}

void close_window(const QString& caption) {
    close_window(caption, Clock::instance());
}

void close_window(const QString& caption, Clock& clock) {
    // A found window is asked to close at once; otherwise the call waits 500 ms on the given
    // clock.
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
    // A missing name or one of 255 or more characters gives "Unknown"; apostrophes are removed, so
    // O'Neil becomes ONeil.
    if (!platformName || platformName->size() >= 255) return "Unknown";
    QString name = *platformName;
    name.remove(u'\'');
    return name;
}

void busy_panel(QLabel* panel, QWidget* form, QProgressBar* bar, int mode, int maximum, int position,
                bool focus) {
    // Mode 1 pops every override cursor level and hides the panel; mode 0 shows it; any other mode
    // does nothing.
    if (mode == 1) {
        while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
        panel->hide();
        return;
    }
    if (mode != 0) return;
    // The wait cursor is pushed only when the stack is empty and otherwise replaces the top, so
    // repeated mode-0 calls add at most one level.
    if (!QApplication::overrideCursor())
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::changeOverrideCursor(Qt::WaitCursor);

    const QString caption = panel->text();
    const int captionWidth = QFontMetrics(form->font()).horizontalAdvance(caption);
    if (captionWidth > panel->width()) {
        // Keeps the share of characters that fits, less five for the ellipsis: 40 characters
        // measuring 600 px in a 300 px panel give n = 20, so 15 characters plus "...".
        const qint64 n = qint64(caption.size()) * panel->width() / captionWidth;
        panel->setText(n - 5 > 0 ? caption.left(n - 5) + "..." : QString("..."));
    }

    if (panel->parentWidget() != form) panel->setParent(form);
    const QRect outer = form->frameGeometry();
    panel->setGeometry((outer.width() - 300) / 2, (outer.height() - 200) / 2, 300, 100);
    panel->raise();

    if (bar->parentWidget() != panel) bar->setParent(panel);
    bar->setGeometry(10, 80, 280, 10);
    // A negative maximum is clamped to 0; the bar shows only when maximum + position is positive.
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
        // A run of n backslashes before a quote yields n/2 backslashes, and an odd n makes the
        // quote literal: \\\" gives \". Elsewhere all n are kept; --i undoes the overshoot.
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
            // Quotes add no character but mark a word, so "" yields an empty argument.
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
    // "App.lnk" becomes "App.desktop", and its base name App becomes the entry's Name.
    if (path.endsWith(".lnk", Qt::CaseInsensitive)) path = path.chopped(4) + ".desktop";
    const QFileInfo targetInfo(target);
    QString folder = targetInfo.absolutePath();
    if (!folder.endsWith(u'/')) folder += u'/';
    QString exec = exec_word(target);
    for (const QString& word : split_command_line(arguments)) exec += u' ' + exec_word(word);

    QString text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + entry_value(QFileInfo(path).completeBaseName()) + "\n";
    if (!description.isEmpty()) text += "Comment=" + entry_value(description) + "\n";
    // The Exec line is escaped twice: exec_word's \" turns into \\" in the file.
    text += "Exec=" + entry_value(exec) + "\n";
    text += "Path=" + entry_value(folder) + "\n";
    text += "Terminal=false\n";

    // Execute permission is added only after the entry was written.
    if (!try_replace_file(path, text.toUtf8())) return;
    QFile::setPermissions(path,
                          QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

QString special_folder(int folderId) {
    QString path = platform_special_folder(folderId);
    // Non-empty paths get a trailing slash; an empty one stays empty.
    if (!path.isEmpty() && !path.endsWith(u'/')) path += u'/';
    return path;
}
