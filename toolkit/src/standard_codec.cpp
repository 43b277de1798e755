// The channels' binary codec.
#include "standard_codec.h"

#include <cstring>
#include <limits>

#include "utf8.h"

namespace karvo::toolkit {
namespace {

// Turns values, method calls and envelopes into bytes and back. Writer appends to one buffer,
// visiting nested values recursively; Reader walks the input with a position, and need() throws
// CodecError before a read that would pass the end. The functions at the end work in pairs, and a
// decoder must read the parts in the order its encoder wrote them. Padding counts from the start
// of the message, so a single Writer or Reader has to handle the whole message, including the
// envelope's leading byte.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kList = 12,
  kMap = 13,
};

class Writer {
 public:
  void byte(uint8_t b) { out_.append(static_cast<char>(b)); }
  template <typename T>
  void raw(T v) {  // little-endian: the only byte order this code is built for
    static_assert(std::endian::native == std::endian::little);
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // For example, 253 becomes the one byte 253, 254 becomes 254 followed by FE 00, and 65536
  // becomes 255 followed by 00 00 01 00.
  void size(size_t n) {
    if (n < 254) {
      byte(static_cast<uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      raw(static_cast<uint16_t>(n));
    } else {
      if (n > std::numeric_limits<uint32_t>::max()) throw CodecError("value too large to encode");
      byte(255);
      raw(static_cast<uint32_t>(n));
    }
  }
  // Pads with zeros up to the next multiple of n. A lone double has its type byte at 0, seven
  // zeros and its content at 8; behind an envelope byte the type is at 1 and six zeros follow.
  void align(size_t n) {
    while (out_.size() % n) byte(0);
  }
  void bytes(const std::string& s) { out_.append(s.data(), static_cast<qsizetype>(s.size())); }

  void value(const Value& v) {
    struct Visitor {
      Writer& w;
      void operator()(std::monostate) const { w.byte(kNull); }
      void operator()(bool b) const { w.byte(b ? kTrue : kFalse); }
      void operator()(int64_t i) const {
        // 2147483647 still takes the short form, 2147483648 the long one.
        if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
          w.byte(kInt32);
          w.raw(static_cast<int32_t>(i));
        } else {
          w.byte(kInt64);
          w.raw(i);
        }
      }
      void operator()(double d) const {
        w.byte(kFloat64);
        w.align(8);
        w.raw(d);
      }
      void operator()(const std::string& s) const {
        w.byte(kString);
        w.size(s.size());
        w.bytes(s);
      }
      void operator()(const List& l) const {
        w.byte(kList);
        w.size(l.size());
        for (const Value& e : l) w.value(e);
      }
      void operator()(const Map& m) const {
        w.byte(kMap);
        w.size(m.size());
        // Keys go through the string overload, so each carries a type byte, which Reader::value
        // checks.
        for (const auto& [k, v] : m) {
          (*this)(k);
          w.value(v);
        }
      }
    };
    std::visit(Visitor{*this}, v.storage());
  }

  QByteArray take() { return std::move(out_); }

 private:
  QByteArray out_;
};

class Reader {
 public:
  explicit Reader(const QByteArray& in) : in_(in) {}

  [[nodiscard]] bool atEnd() const { return pos_ == static_cast<size_t>(in_.size()); }

  uint8_t byte() {
    need(1);
    return static_cast<uint8_t>(in_[static_cast<qsizetype>(pos_++)]);
  }
  template <typename T>
  T raw() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, in_.constData() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  size_t size() {
    uint8_t b = byte();
    if (b < 254) return b;
    if (b == 254) return raw<uint16_t>();
    return raw<uint32_t>();
  }
  // Must skip as many bytes as Writer::align added; their content is not checked.
  void align(size_t n) {
    size_t mod = pos_ % n;
    if (mod) {
      need(n - mod);
      pos_ += n - mod;
    }
  }
  std::string string() {
    size_t n = size();
    // Checked before the copy, so a false length throws instead of reading beyond the buffer.
    need(n);
    std::string s(in_.constData() + pos_, n);
    pos_ += n;
    if (!isValidUtf8(s)) throw CodecError("string is not UTF-8");
    return s;
  }

  // depth counts the lists and maps around this value. Those at depth 0 to 127 are accepted, so
  // 128 may nest and the next one throws, even if it is empty; this bounds the recursion.
  Value value(int depth) {
    switch (byte()) {
      case kNull:
        return {};
      case kTrue:
        return true;
      case kFalse:
        return false;
      case kInt32:
        return int64_t{raw<int32_t>()};
      case kInt64:
        return raw<int64_t>();
      case kFloat64:
        align(8);
        return raw<double>();
      case kString:
        return string();
      case kList: {
        if (depth >= StandardCodec::kMaxDepth) throw CodecError("nesting too deep");
        size_t n = size();
        List l;
        // No space is reserved from n, so a count larger than the data ends in a "message
        // truncated" error rather than a huge allocation.
        for (size_t i = 0; i < n; ++i) l.push_back(value(depth + 1));
        return l;
      }
      case kMap: {
        if (depth >= StandardCodec::kMaxDepth) throw CodecError("nesting too deep");
        size_t n = size();
        Map m;
        for (size_t i = 0; i < n; ++i) {
          if (byte() != kString) throw CodecError("map key is not a string");
          std::string key = string();
          // A repeated key keeps its last value.
          m.insert_or_assign(std::move(key), value(depth + 1));
        }
        return m;
      }
      default:
        throw CodecError("unknown type byte");
    }
  }

 private:
  void need(size_t n) const {
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could overflow.
    if (n > static_cast<size_t>(in_.size()) - pos_) throw CodecError("message truncated");
  }

  const QByteArray& in_;
  size_t pos_ = 0;
};

void expectEnd(const Reader& r) {
  if (!r.atEnd()) throw CodecError("trailing bytes after the message");
}

}  // namespace

namespace StandardCodec {

QByteArray encode(const Value& value) {
  Writer w;
  w.value(value);
  return w.take();
}

Value decode(const QByteArray& bytes) {
  Reader r(bytes);
  Value v = r.value(0);
  expectEnd(r);
  return v;
}

QByteArray encodeMethodCall(const MethodCall& call) {
  Writer w;
  w.value(Value(call.method));
  w.value(call.arguments);
  return w.take();
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
  Reader r(bytes);
  Value method = r.value(0);
  if (!method.isString()) throw CodecError("method name is not a string");
  Value args = r.value(0);
  expectEnd(r);
  return {method.asString(), std::move(args)};
}

QByteArray encodeSuccessEnvelope(const Value& result) {
  Writer w;
  w.byte(0);
  w.value(result);
  return w.take();
}

QByteArray encodeErrorEnvelope(const MethodError& error) {
  Writer w;
  w.byte(1);
  w.value(Value(error.code));
  w.value(Value(error.message));
  w.value(error.details);
  return w.take();
}

MethodResult decodeEnvelope(const QByteArray& bytes) {
  // EventChannel::listen takes an empty message as the end of the stream before it gets here.
  if (bytes.isEmpty()) return NotImplemented{};
  Reader r(bytes);
  uint8_t kind = r.byte();
  if (kind == 0) {
    Value result = r.value(0);
    expectEnd(r);
    return result;
  }
  if (kind != 1) throw CodecError("unknown envelope kind");
  Value code = r.value(0);
  Value message = r.value(0);
  Value details = r.value(0);
  expectEnd(r);
  // A null message is accepted and becomes an empty string below; the details may have any type.
  if (!code.isString() || !(message.isString() || message.isNull())) {
    throw CodecError("malformed error envelope");
  }
  return MethodError{code.asString(), message.isNull() ? std::string() : message.asString(),
                     std::move(details)};
}

}  // namespace StandardCodec
}  // namespace karvo::toolkit
