#include "virtual_display.h"

#include <QProcess>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Ends a child: SIGTERM, then SIGKILL when it has not ended within 5 s.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// A child that ends with this process, in the environment given (this process's when empty);
// closeFd is closed in the child. Everything it needs is made before the fork.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env = {}, int closeFd = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** childEnv = env.empty() ? environ : envp.data();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (closeFd >= 0) ::close(closeFd);
    ::execvpe(argv[0], argv.data(), childEnv);
    ::_exit(127);
}

std::vector<std::string> environment_with_display(const QString& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display.toStdString());
    return env;
}

// The window manager frames a probe window. A map request that reaches it while it still starts
// can be dropped: the probe is mapped again every half second until it is framed.
bool frames_new_window(xcb_connection_t* c, xcb_window_t root, std::chrono::steady_clock::time_point until) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    bool framed = false;
    for (int round = 0; !framed && std::chrono::steady_clock::now() < until; ++round) {
        if (round % 10 == 0) {
            xcb_map_window(c, probe);
            xcb_flush(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
        framed = t && t->parent != root;
        free(t);
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    return framed;
}

} // namespace

bool VirtualDisplay::start(const Options& options) {
    stop();
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // Xvfb picks a free display number and writes it to the pipe once it accepts clients.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen.toStdString(),
                   "-nolisten", "tcp", "-noreset"},
                  {}, fds[0]);
    ::close(fds[1]);
    if (xvfb_ < 0) {
        ::close(fds[0]);
        return false;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        stop();
        return false;
    }
    display_ = QStringLiteral(":") + QString::fromStdString(number);
    if (options.setDisplay) ::setenv("DISPLAY", display_.toLocal8Bit().constData(), 1);
    if (!options.windowManager) return true;
    wm_ = spawn({"openbox", "--sm-disable"}, environment_with_display(display_));
    if (wm_ < 0 || !managed(60000)) {
        stop();
        return false;
    }
    return true;
}

void VirtualDisplay::stop() {
    end_child(wm_);
    end_child(xvfb_);
    wm_ = xvfb_ = -1;
}

QProcessEnvironment VirtualDisplay::environment(QProcessEnvironment env) const {
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

bool VirtualDisplay::xdotool(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

VirtualDisplay::Rect VirtualDisplay::outer(std::uint32_t window) {
    Rect r;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return r;
    }
    xcb_window_t w = window;
    for (;;) {
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!t) break;
        const xcb_window_t parent = t->parent, root = t->root;
        free(t);
        if (parent == root || parent == XCB_NONE) break;
        w = parent;
    }
    if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr)) {
        r = {g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
        free(g);
    }
    xcb_disconnect(c);
    return r;
}

// The window manager has announced itself on the root window and frames new windows.
bool VirtualDisplay::managed(int timeoutMs) const {
    xcb_connection_t* c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    while (atom && !ok && std::chrono::steady_clock::now() < until) {
        xcb_get_property_reply_t* p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        ok = p && xcb_get_property_value_length(p) == 4;
        free(p);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    free(atom);
    // Announced is not yet managing: a window mapped during the rest of its start-up may never be
    // shown (on a busy machine that start-up is long).
    if (ok) ok = frames_new_window(c, root, until);
    xcb_disconnect(c);
    return ok;
}
