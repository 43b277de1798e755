// Line log on standard error with a UTC time stamp, and the text forms the log lines use.
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ostrel {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write(2) per line: the kernel keeps a single write to a pipe or file together, which is
  // what keeps lines of different threads apart without a lock.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace ostrel
