// libFuzzer target: decodeStrictObject on arbitrary bytes. Any outcome but a decoded object or a
// CatalogRefused (a crash, a sanitizer report, another exception) is a fault. A decoded object must
// survive a round trip (its serialization decodes to the same tree), and the verdict "not valid
// JSON" must agree with nlohmann's parser wherever the two are comparable.
#include "catalog/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// nlohmann's own verdict, with the error that ended its parse.
struct Acceptor {
  using Json = nlohmann::json;
  int errorId = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    errorId = e.id;
    return false;
  }
};

constexpr int kNumberOverflow = 406;  // nlohmann refuses 1e400 although it is valid JSON

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (karvo::CatalogRefusal kind :
       {karvo::CatalogRefusal::header, karvo::CatalogRefusal::payloadJson}) {
    std::string message;
    try {
      const nlohmann::ordered_json decoded =
          karvo::decodeStrictObject(text, karvo::kMaxSafeInteger, kind);
      if (!decoded.is_object()) std::abort();
      const std::string again = decoded.dump();
      if (karvo::decodeStrictObject(again, karvo::kMaxSafeInteger, kind) != decoded) std::abort();
    } catch (const karvo::CatalogRefused& refused) {
      if (refused.kind() != kind && refused.kind() != karvo::CatalogRefusal::number) std::abort();
      message = refused.message();
    }
    // The pre-scans decide before any parse; nlohmann skips a byte order mark and stops at NUL.
    if (message == "an unpaired surrogate escape" || message == "nested too deep" ||
        text.find('\0') != std::string_view::npos || text.substr(0, 3) == "\xEF\xBB\xBF") {
      continue;
    }
    Acceptor acceptor;
    const bool theirs =
        nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &acceptor);
    const bool ours = message != "the document is not valid JSON";
    if (ours != theirs && acceptor.errorId != kNumberOverflow) std::abort();
  }
  return 0;
}
