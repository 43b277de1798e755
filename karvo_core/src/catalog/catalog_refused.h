// The one error type of catalog trust: a refusal kind the caller can branch on and a fixed English
// message. Its text form ("kind: message") is observable: the manifest client embeds it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace karvo {

// Which stage refused. The names (see catalogRefusalName) are part of the observable behaviour.
enum class CatalogRefusal {
  size,
  encoding,
  encodingUtf8,
  header,
  algorithm,
  unknownKey,
  curve,
  signature,
  payloadJson,
  number,
  identity,
};

[[nodiscard]] std::string_view catalogRefusalName(CatalogRefusal kind);

class CatalogRefused : public std::exception {
 public:
  CatalogRefused(CatalogRefusal kind, std::string message);

  [[nodiscard]] CatalogRefusal kind() const noexcept { return _kind; }
  [[nodiscard]] const std::string& message() const noexcept { return _message; }
  // "kind: message", for example "header: nested too deep".
  [[nodiscard]] const std::string& toString() const noexcept { return _text; }
  [[nodiscard]] const char* what() const noexcept override { return _text.c_str(); }

 private:
  CatalogRefusal _kind;
  std::string _message;
  std::string _text;
};

}  // namespace karvo
