// The desktop's "reduce animations" setting, where it can be read: GNOME's (and most GTK
// desktops') org.gnome.desktop.interface enable-animations, through gsettings. Read without
// blocking the first frame; a desktop without the tool or the key leaves motion as it is.
#pragma once

#include <QObject>
#include <functional>

namespace karvo {

// Calls `apply(true)` once when the desktop asks for no animations; never calls it otherwise.
// The query is abandoned when `context` goes.
void readDesktopReducedMotion(QObject* context, std::function<void(bool reduce)> apply);

// Whether gsettings' answer for enable-animations means "no animations" ("false").
[[nodiscard]] bool animationsDisabledAnswer(const QByteArray& output);

}  // namespace karvo
