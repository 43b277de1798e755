// The engine records' helpers.
#include "tunnel_engine.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace karvo {

// Views the bytes of the text without copying them; they are hashed exactly, so even different
// spacing changes the digest.
std::string profileDigest(std::string_view text) {
  const QByteArray digest = QCryptographicHash::hash(
      QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
  return digest.toHex().toStdString();
}

}  // namespace karvo
