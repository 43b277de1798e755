// Reading the tail of the core's log file.
#include "diag/core_log.h"

#include <QFile>

namespace karvo {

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
    out.push_back(QString::fromUtf8(line));
  }
  return out;
}

}  // namespace karvo
