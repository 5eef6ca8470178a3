// Requests from outside to end the program: SIGTERM (a session ending, `kill`) and SIGINT
// (Ctrl+C in a terminal). While they are watched, such a signal only raises a flag; the
// engine's pump turns the flag into a close of the main window, and long reads stop early
// once it is up, so the program ends the way a window close ends it, even while loading.
#pragma once

namespace vx::platform {

// Puts the flag-raising handlers in place for both signals, keeping the handlers they
// replace, and lowers the flag. A signal that is ignored stays ignored (the program was
// started that way on purpose). Watching again while watched changes nothing.
void WatchQuitSignals();
// Puts the kept handlers back and lowers the flag: what the program reads afterwards is
// read in full. Nothing when not watching.
void StopWatchingQuitSignals();

// Whether a watched signal has arrived since the watch began (any thread may ask).
bool QuitSignalArrived();
// The number of the first such signal (SIGTERM, SIGINT), 0 when none arrived.
int QuitSignalNumber();

}  // namespace vx::platform
