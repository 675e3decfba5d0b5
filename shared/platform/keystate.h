// System-wide key state: whether a key is down now or was pressed since the previous query of its code.
#pragma once

#include <functional>

// Virtual-key codes of the function keys F1 to F12.
constexpr int VK_F1 = 112;
constexpr int VK_F12 = 123;

// True when the key of the virtual-key code is down now, or was pressed since the previous query of
// that code (a press released in between still counts, once). Code 0 is never pressed. With a
// display, F1 to F12 are watched on the X server without grabbing them, so the focused program still
// gets the key; other codes are never pressed. Without a display nothing is pressed.
bool async_key_state(int vk);

// Replaces the source of async_key_state (tests); an empty function restores the system's.
using KeyStateSource = std::function<bool(int vk)>;
void set_key_state_source(KeyStateSource source);
