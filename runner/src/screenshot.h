// Headless screenshots of the main window, for the demo and for checks of the screens.
#pragma once

#include <QString>

class QQuickWindow;

namespace karvo::runner {

// Chooses the offscreen platform and the software renderer unless the environment already names
// a platform (so a screenshot can also be taken of a real window under Xvfb).
void prepareHeadless();

// Waits for the window's first drawn frame, writes it to `path` as PNG and quits the application
// with status 0; quits with status 1 when saving fails or no frame comes within 30 seconds.
void captureFirstFrame(QQuickWindow& window, const QString& path);

}  // namespace karvo::runner
