// Tillmaster's error boxes: captioned with the application title, one at a time, a text already
// waiting not queued again.
#pragma once

void install_error_boxes();
