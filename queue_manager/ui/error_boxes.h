// Tillmaster's error boxes: captioned with the application title, one at a time, a text already
// waiting not queued again.
#pragma once

void install_error_boxes();

// The window is closing: the messages still waiting are shown now, one after the other, each box
// closing itself when ms (counted from this call) have passed; a text not answered by then, or with
// no screen to show it on, goes to standard error.
void show_pending_errors(int ms);
