// Codec of the subscription record: member order on write, one corruption reason per member on
// read.
#include "subscription/subscription_record.h"

#include <QString>
#include <QUrl>
#include <limits>
#include <nlohmann/json.hpp>

namespace karvo {

namespace {

using Json = nlohmann::ordered_json;

// How a found value is named in a corruption reason: texts as they are, anything else in its JSON
// form ("null" for a missing member).
std::string describe(const Json* value) {
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// Missing and null stay distinct here: an absent member gives nullptr, a JSON null gives a pointer
// to a null value. The pointer refers into object, so it is valid only while that object lives and
// is not modified.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Gives a value only for a JSON integer that fits int64_t; fractions, texts and a missing member
// give none. 9223372036854775808, one above the maximum, also gives none instead of wrapping to a
// negative revision.
std::optional<int64_t> asInt64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // This test has to come first, because is_number_integer() is also true for unsigned values and
  // would skip the range check.
  if (value->is_number_unsigned()) {
    auto v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

std::string readUrl(const Json& object) {
  const Json* url = member(object, "url");
  if (url == nullptr || !url->is_string() || !isUriWithScheme(url->get<std::string>())) {
    throw SubscriptionRecordCorrupt("url");
  }
  return url->get<std::string>();
}

// An absent or null floor is valid and means that no version was accepted yet. A floor that is
// present must be complete: one missing or mistyped member makes the whole record corrupt, so a
// damaged floor is not mistaken for none.
std::optional<CatalogVersion> readFloor(const Json& object) {
  const Json* floor = member(object, "floor");
  if (floor == nullptr || floor->is_null()) return std::nullopt;
  if (!floor->is_object()) throw SubscriptionRecordCorrupt("floor");
  const Json* catalogId = member(*floor, "catalogId");
  auto epoch = asInt64(member(*floor, "securityEpoch"));
  auto sequence = asInt64(member(*floor, "catalogSequence"));
  if (catalogId == nullptr || !catalogId->is_string() || !epoch || !sequence) {
    throw SubscriptionRecordCorrupt("floor");
  }
  return CatalogVersion{catalogId->get<std::string>(), *epoch, *sequence};
}

// Merges several lambdas into one visitor, and std::visit picks the branch by the type held. Where
// no generic branch is given, as in stateName() and toJson(), adding a variant without a branch
// for it fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Strict parsing refuses malformed text instead of repairing it. Any scheme passes, http as well
// as https, so callers that need https must check that themselves. A relative text such as
// "app/list" parses but has no scheme, so it gives false.
bool isUriWithScheme(std::string_view text) {
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  return url.isValid() && !url.scheme().isEmpty();
}

SubscriptionRecordCorrupt::SubscriptionRecordCorrupt(std::string part)
    : _part(std::move(part)), _message("subscription record unreadable: " + _part) {}

int64_t SubscriptionRecord::revision() const noexcept {
  return std::visit([](const auto& v) { return v.revision; }, _value);
}

SubscriptionRecord SubscriptionRecord::withRevision(int64_t revision) const {
  return std::visit(
      [revision](auto copy) -> SubscriptionRecord {
        copy.revision = revision;
        return copy;
      },
      _value);
}

// These names are part of the stored format: fromJson() compares against the same texts, so
// changing one here alone makes existing records unreadable.
std::string_view SubscriptionRecord::stateName() const noexcept {
  return std::visit(
      Overloaded{
          [](const ActiveSubscription&) { return std::string_view("active"); },
          [](const PendingSubscriptionLink&) { return std::string_view("pending_locator"); },
          [](const LegacySubscription&) { return std::string_view("legacy_pending"); },
          [](const NoSubscription&) { return std::string_view("empty"); },
      },
      _value);
}

std::optional<std::string> SubscriptionRecord::url() const {
  return std::visit(Overloaded{
                        [](const NoSubscription&) { return std::optional<std::string>(); },
                        [](const auto& v) { return std::optional<std::string>(v.url); },
                    },
                    _value);
}

// ordered_json keeps insertion order, so the order of the assignments is the order in the text. An
// empty record with revision 4 becomes {"schema":1,"revision":4,"state":"empty"}.
std::string SubscriptionRecord::toJson() const {
  Json out = Json::object();
  out["schema"] = 1;
  out["revision"] = revision();
  out["state"] = std::string(stateName());
  std::visit(Overloaded{
                 [&out](const ActiveSubscription& v) {
                   out["url"] = v.url;
                   out["raw"] = v.raw;
                   if (v.floor) {
                     Json floor = Json::object();
                     floor["catalogId"] = v.floor->catalogId;
                     floor["securityEpoch"] = v.floor->securityEpoch;
                     floor["catalogSequence"] = v.floor->catalogSequence;
                     out["floor"] = std::move(floor);
                   } else {
                     // The member is written as null rather than left out, so each active record
                     // has the same members; readFloor() takes both forms as no floor.
                     out["floor"] = nullptr;
                   }
                 },
                 [&out](const PendingSubscriptionLink& v) { out["url"] = v.url; },
                 [&out](const LegacySubscription& v) {
                   out["url"] = v.url;
                   if (v.candidate) {
                     out["candidate"] = *v.candidate;
                   } else {
                     out["candidate"] = nullptr;
                   }
                 },
                 [](const NoSubscription&) {},
             },
             _value);
  // dump() throws a JSON library exception if a string is not valid UTF-8, so url, raw and
  // candidate must hold UTF-8 text.
  return out.dump();
}

SubscriptionRecord SubscriptionRecord::fromJson(std::string_view text) {
  // With exceptions off, bad text yields a discarded value, which becomes
  // SubscriptionRecordCorrupt. The store catches that type, and a parser exception would pass its
  // handlers by.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw SubscriptionRecordCorrupt("json");

  const Json* schema = member(doc, "schema");
  // The number must be an integer, so 1.0 is refused as well. A record with schema 2 fails with
  // "schema 2", and one without the member with "schema null".
  if (schema == nullptr || !schema->is_number_integer() || asInt64(schema) != 1) {
    throw SubscriptionRecordCorrupt("schema " + describe(schema));
  }
  auto revision = asInt64(member(doc, "revision"));
  // Zero is allowed, since the store gives migrated records that revision.
  if (!revision || *revision < 0) throw SubscriptionRecordCorrupt("revision");

  const Json* state = member(doc, "state");
  const std::string name = state != nullptr && state->is_string() ? state->get<std::string>() : "";
  if (name == "active") {
    std::string url = readUrl(doc);
    const Json* raw = member(doc, "raw");
    if (raw == nullptr || !raw->is_string()) throw SubscriptionRecordCorrupt("raw");
    auto floor = readFloor(doc);
    // raw is checked only for being text; its content is not parsed or verified here.
    return ActiveSubscription{*revision, std::move(url), raw->get<std::string>(), std::move(floor)};
  }
  if (name == "pending_locator") return PendingSubscriptionLink{*revision, readUrl(doc)};
  if (name == "legacy_pending") {
    const Json* candidate = member(doc, "candidate");
    std::optional<std::string> body;
    if (candidate != nullptr && !candidate->is_null()) {
      if (!candidate->is_string()) throw SubscriptionRecordCorrupt("candidate");
      body = candidate->get<std::string>();
    }
    return LegacySubscription{*revision, readUrl(doc), std::move(body)};
  }
  if (name == "empty") return NoSubscription{*revision};
  // An unknown name is corruption, not an empty subscription: "paused" is reported as "state
  // paused".
  throw SubscriptionRecordCorrupt("state " + describe(state));
}

}  // namespace karvo
