// The Qt application object the asynchronous lookups need; created once per test program.
#pragma once

#include <QCoreApplication>

namespace karvo {

inline void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_core_network_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

}  // namespace karvo
