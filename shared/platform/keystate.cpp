#include "keystate.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <array>
#include <cstdlib>

namespace {

// A connection of its own to the X server: XQueryKeymap tells "down now", raw key presses selected on
// the root window tell "pressed since". Nothing is grabbed.
class X11Keys {
public:
    static X11Keys& instance() {
        static X11Keys* keys = new X11Keys;
        return *keys;
    }

    bool query(int vk) {
        if (vk < VK_F1 || vk > VK_F12) return false;
        if (!open()) return false;
        drain();
        const int i = vk - VK_F1;
        bool pressed = pending_[i];
        pending_[i] = false;
        const KeyCode kc = keycode_[i];
        if (kc != 0) {
            char keys[32] = {};
            XQueryKeymap(dpy_, keys);
            if (keys[kc >> 3] & (1 << (kc & 7))) pressed = true;
        }
        return pressed;
    }

private:
    // Never closed: the system ends the connection with the process, and a close after the server
    // went away would end the process with an I/O error.
    X11Keys() = default;

    bool open() {
        if (tried_) return dpy_ != nullptr;
        tried_ = true;
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return false;
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return false;
        int event = 0, error = 0;
        if (XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error)) {
            // 2.1 and later deliver raw events whatever grabs other clients hold.
            int major = 2, minor = 2;
            if (XIQueryVersion(dpy_, &major, &minor) == Success && major >= 2) {
                unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
                XISetMask(mask, XI_RawKeyPress);
                XIEventMask em;
                em.deviceid = XIAllMasterDevices;
                em.mask_len = sizeof(mask);
                em.mask = mask;
                XISelectEvents(dpy_, DefaultRootWindow(dpy_), &em, 1);
            }
        }
        mapKeys();
        XFlush(dpy_);
        return true;
    }

    void mapKeys() {
        for (int i = 0; i < 12; ++i) keycode_[i] = XKeysymToKeycode(dpy_, XK_F1 + i);
    }

    void drain() {
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
                mapKeys();
                continue;
            }
            if (e.type != GenericEvent || e.xcookie.extension != xiOpcode_) continue;
            if (!XGetEventData(dpy_, &e.xcookie)) continue;
            if (e.xcookie.evtype == XI_RawKeyPress) {
                const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
                for (int i = 0; i < 12; ++i)
                    if (keycode_[i] != 0 && int(keycode_[i]) == raw->detail) pending_[i] = true;
            }
            XFreeEventData(dpy_, &e.xcookie);
        }
    }

    Display* dpy_ = nullptr;
    bool tried_ = false;
    int xiOpcode_ = -1;
    std::array<KeyCode, 12> keycode_{};
    std::array<bool, 12> pending_{};
};

KeyStateSource& source() {
    static KeyStateSource s;
    return s;
}

} // namespace

bool async_key_state(int vk) {
    if (vk == 0) return false;
    if (const KeyStateSource& s = source()) return s(vk);
    return X11Keys::instance().query(vk);
}

void set_key_state_source(KeyStateSource s) {
    source() = std::move(s);
}
