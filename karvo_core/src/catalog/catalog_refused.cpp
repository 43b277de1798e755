// Text forms of catalog refusals.
#include "catalog/catalog_refused.h"

namespace karvo {

std::string_view catalogRefusalName(CatalogRefusal kind) {
  switch (kind) {
    case CatalogRefusal::size:
      return "size";
    case CatalogRefusal::encoding:
      return "encoding";
    case CatalogRefusal::encodingUtf8:
      return "encodingUtf8";
    case CatalogRefusal::header:
      return "header";
    case CatalogRefusal::algorithm:
      return "algorithm";
    case CatalogRefusal::unknownKey:
      return "unknownKey";
    case CatalogRefusal::curve:
      return "curve";
    case CatalogRefusal::signature:
      return "signature";
    case CatalogRefusal::payloadJson:
      return "payloadJson";
    case CatalogRefusal::number:
      return "number";
    case CatalogRefusal::identity:
      return "identity";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; every
  // enumerator returns above.
  return "unknown";
}

CatalogRefused::CatalogRefused(CatalogRefusal kind, std::string message)
    : _kind(kind), _message(std::move(message)) {
  // Reads _message because the parameter has been moved from. Building the text once lets
  // toString() return a reference and what() a pointer that stays valid as long as the unmodified
  // exception.
  _text = std::string(catalogRefusalName(kind)) + ": " + _message;
}

}  // namespace karvo
