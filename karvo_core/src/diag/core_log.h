// The last lines of the proxy core's log file (the daemon appends the core's output to it), read
// from the end so that a log of several megabytes costs no more than the lines taken.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>

namespace karvo {

// Where the daemon writes the core's output.
inline constexpr const char* kCoreLogPath = "/var/log/ostrel/sing-box.log";

// At most the last `maxLines` complete or final lines of `path`, oldest first, reading at most
// `maxBytes` from the end (a longer line at the start of that window is dropped). A missing or
// unreadable file gives an empty list. Bytes that are not UTF-8 become U+FFFD; the core's terminal
// colour sequences are dropped.
[[nodiscard]] QStringList readCoreLogTail(const QString& path, int maxLines = 500,
                                          qint64 maxBytes = 1024 * 1024);

}  // namespace karvo
