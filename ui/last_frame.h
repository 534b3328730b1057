#pragma once
// Closing a window on Wayland only once the compositor has answered its last frame.
#include <functional>

class QWidget;

// Runs `then` (which hides or closes `window`) once no frame of `window` is awaiting the
// compositor's answer; at once anywhere but on Wayland, or when the window is not shown. Qt 6.4's
// Wayland platform answers frames on a thread of its own and can free a frame's answer twice when
// a window goes away while one is on its way, aborting the program; until then the window draws
// nothing more. Gives up waiting after half a second (a compositor that stopped drawing the window).
void AfterLastFrame(QWidget* window, std::function<void()> then);
