// Reading the tail of the core's log file.
#include "diag/core_log.h"

#include <QFile>

namespace karvo {
namespace {

// The core colours its level names for a terminal even when its output goes to a file: drops
// every colour sequence (ESC '[' digits and semicolons 'm'); any other byte stays.
QByteArray withoutColours(const QByteArray& line) {
  if (!line.contains('\x1b')) return line;
  QByteArray out;
  out.reserve(line.size());
  for (qsizetype i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      qsizetype end = i + 2;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == ';')) {
        ++end;
      }
      if (end < line.size() && line[end] == 'm') {
        i = end;
        continue;
      }
    }
    out.push_back(line[i]);
  }
  return out;
}

}  // namespace

QStringList readCoreLogTail(const QString& path, int maxLines, qint64 maxBytes) {
  QFile file(path);
  if (maxLines <= 0 || !file.open(QIODevice::ReadOnly)) return {};
  const qint64 size = file.size();
  // Blocks from the end until the window holds more line breaks than lines wanted.
  constexpr qint64 kBlock = 64 * 1024;
  QByteArray window;
  qint64 start = size;
  while (start > 0 && size - start < maxBytes && window.count('\n') <= maxLines) {
    const qint64 length = std::min({kBlock, start, maxBytes - (size - start)});
    start -= length;
    if (!file.seek(start)) return {};
    const QByteArray block = file.read(length);
    if (block.size() != length) return {};
    window.prepend(block);
  }
  QList<QByteArray> lines = window.split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // The first line of a window that does not start the file may be cut.
  if (start > 0 && !lines.isEmpty()) lines.removeFirst();
  if (lines.size() > maxLines) lines = lines.mid(lines.size() - maxLines);
  QStringList out;
  out.reserve(lines.size());
  for (QByteArray& line : lines) {
    if (line.endsWith('\r')) line.chop(1);
    out.push_back(QString::fromUtf8(withoutColours(line)));
  }
  return out;
}

}  // namespace karvo
