// A virtual X display with a window manager (openbox) for one test program: both started on a free
// display number before the application exists, ended when the program ends.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class WmDisplay {
public:
    // Starts Xvfb on a free display, points DISPLAY at it, starts openbox and waits (up to 60 s)
    // until it manages new windows.
    bool start(const char* screen = "1280x800x24") {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        xvfb_ = ::fork();
        if (xvfb_ < 0) return false;
        if (xvfb_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        wm_ = ::fork();
        if (wm_ < 0) return false;
        if (wm_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return managed(60000);
    }
    const std::string& display() const { return display_; }

    // The outer rectangle of a top-level client window as X has it: its frame window's (the
    // ancestor right below the root), or its own when it has no frame. x, y, width, height.
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    static Rect outer(std::uint32_t window) {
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
    ~WmDisplay() {
        for (pid_t pid : {wm_, xvfb_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

private:
    // The window manager has announced itself on the root window.
    bool managed(int timeoutMs) {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return false;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool ok = false;
        while (atom && !ok && std::chrono::steady_clock::now() < until) {
            xcb_get_property_reply_t* p = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            ok = p && xcb_get_property_value_length(p) == 4;
            free(p);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        free(atom);
        // Announced is not yet managing: a window mapped during the rest of its start-up may never
        // be shown (on a busy machine that start-up is long). Ready once it frames a probe window.
        if (ok) ok = frames_new_window(c, root, until);
        xcb_disconnect(c);
        return ok;
    }
    static bool frames_new_window(xcb_connection_t* c, xcb_window_t root,
                                  std::chrono::steady_clock::time_point until) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        // A map request that reaches the manager while it still starts can be dropped: the probe
        // is mapped again every half second until it is framed.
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

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
};
