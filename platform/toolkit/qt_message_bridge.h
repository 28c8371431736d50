// Drives the user-interface thread's posted messages and timers from the Qt event loop.
#pragma once

#include <functional>

namespace qt_message_bridge {

// Attaches the calling thread's message queue to the Qt event loop: posted
// messages and due timers are delivered from within the loop (QApplication::exec,
// nested modal loops and QCoreApplication::processEvents alike). Call once on
// the UI thread after the application object exists. `on_quit` receives the
// quit message's exit code; by default it exits the Qt event loop with it.
void attach(std::function<void(int)> on_quit = {});

// Stops driving the queue (before the application object goes away).
void detach();

}  // namespace qt_message_bridge
