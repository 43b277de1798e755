// Development harness: a screenshot of the window once the screen has settled. Settled means
// routing has started and the window has drawn no new frame for a quiet period: a running
// animation keeps requesting frames, so the capture waits until every one has ended. Gives up
// (exit code 1) when the screen never settles within the deadline.
#pragma once

#include <QString>
#include <chrono>

namespace karvo {

class Router;

// Looks for the application's window once the event loop runs, captures it to `path` as PNG
// when settled, and quits the application.
void captureWhenSettled(Router& router, const QString& path,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(400),
                        std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace karvo
