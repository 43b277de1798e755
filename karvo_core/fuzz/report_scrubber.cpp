// libFuzzer target: the report scrubber (scrub, scrubEngineLine and the list forms) on arbitrary
// text with a subscription id or secret planted in it. Any crash or sanitizer report is a fault;
// so is a planted value that survives (as written, in capitals, percent-encoded, broken over two
// lines of one text or over two consecutive entries), any value that appears in an output at all,
// a list whose length changes, or an output longer than its replacement texts allow.
#include "diag/report_scrubber.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Values as the collector passes them: the controller secret, the device id and the last path
// segment of the subscription URL (with characters that URLs encode). None overlaps another's
// start or end, so one value's replacement can never leave part of another behind.
const QString kSecret = QStringLiteral("Zq8sK2mX9pLr4TvW7yBn3cHd6fJg1aEu");
const QString kDeviceId = QStringLiteral("3f2b8c1e-9a4d-4e7f-b1c2-5d6e7f8a9b0c");
const QString kSubId = QStringLiteral("s+b/Id=K7x");

const karvo::ReportScrubber& scrubber() {
  static const karvo::ReportScrubber s(
      {QStringLiteral("exit.example.net"), QStringLiteral("203.0.113.9")}, {kSecret, kDeviceId},
      kSubId);
  return s;
}

QString percentEncoded(const QString& value, bool lowerHex) {
  QString out;
  for (const char byte : value.toUtf8()) {
    out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0'));
  }
  return lowerHex ? out.toLower() : out.toUpper();
}

// Each replacement text is at most 8/3 of the shortest text it replaces ("[:]" becomes
// "[<host>]", "~a/" becomes "~<user>/"); the constant covers a value split into short parts.
void checkLength(qsizetype in, qsizetype out) {
  if (out > 3 * in + 32) std::abort();
}

void checkNoValue(const QString& text) {
  for (const QString& value : {kSecret, kDeviceId, kSubId}) {
    if (text.contains(value, Qt::CaseInsensitive)) std::abort();
  }
}

void checkList(const QStringList& in, const QStringList& out) {
  if (out.size() != in.size()) std::abort();
  qsizetype inLength = 0;
  qsizetype outLength = 0;
  for (qsizetype i = 0; i < out.size(); ++i) {
    inLength += in[i].size();
    outLength += out[i].size();
    checkNoValue(out[i]);
    // A value running over the joint of two entries.
    if (i + 1 < out.size()) checkNoValue(out[i] + out[i + 1]);
  }
  checkLength(inLength, outLength);
}

}  // namespace

// Input: a mode byte (how the text is decoded, which value is planted and in which form), a byte
// for where the value is split, a byte for where it goes in the text, then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const uint8_t split = data[1];
  const uint8_t place = data[2];
  data += 3;
  size -= 3;
  // UTF-16 units as they come (lone surrogates included) or UTF-8.
  const QString text =
      (mode & 1) ? QString(reinterpret_cast<const QChar*>(data), qsizetype(size / 2))
                 : QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString& value = ((mode >> 1) % 3 == 0) ? kSecret : ((mode >> 1) % 3 == 1) ? kDeviceId
                                                                                    : kSubId;
  const qsizetype at = text.isEmpty() ? 0 : qsizetype(place) % (text.size() + 1);
  const QString before = text.left(at);
  const QString after = text.mid(at);
  const qsizetype cut = 1 + qsizetype(split) % (value.size() - 1);

  QString planted;
  QStringList entries{text};
  switch ((mode >> 3) % 7) {
    case 0:
      break;
    case 1:
      planted = value;
      break;
    case 2:
      planted = value.toUpper();
      break;
    case 3:
      planted = percentEncoded(value, false);
      break;
    case 4:
      planted = percentEncoded(value, true);
      break;
    case 5:
      planted = value.left(cut) + QLatin1Char('\n') + value.mid(cut);
      break;
    default:
      entries = {before + value.left(cut), value.mid(cut) + after};
      break;
  }
  if (!planted.isEmpty()) entries = {before + planted + after};

  for (const QString& entry : entries) {
    for (const QString& out : {scrubber().scrub(entry), scrubber().scrubEngineLine(entry)}) {
      checkNoValue(out);
      checkLength(entry.size(), out.size());
      if (!planted.isEmpty() && out.contains(planted, Qt::CaseInsensitive)) std::abort();
    }
  }
  checkList(entries, scrubber().scrubTexts(entries));
  checkList(entries, scrubber().scrubEngineLines(entries));
  return 0;
}
