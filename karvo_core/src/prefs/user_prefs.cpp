// Forgiving decoding and ordered encoding of the preference document.
#include "prefs/user_prefs.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace karvo {

namespace {

using Json = nlohmann::ordered_json;

// The pointer refers into the object and is valid only while that document lives unmodified. A
// member holding JSON null gives a non-null pointer, so callers still check the type.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// There is no coercion: 1 or "true" counts as wrong and gives the fallback.
bool booleanOr(const Json* value, bool fallback) {
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

}  // namespace

UserPrefs::UserPrefs(std::string language, std::string location, std::vector<std::string> favorites,
                     bool motion, bool ruDirect, bool dataConsent, bool blockOnDrop)
    : _language(std::move(language)),
      _location(std::move(location)),
      _favorites(std::move(favorites)),
      _motion(motion),
      _ruDirect(ruDirect),
      _dataConsent(dataConsent),
      _blockOnDrop(blockOnDrop) {}

UserPrefs UserPrefs::fromJson(std::optional<std::string_view> text) {
  if (!text) return {};
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // the defaults.
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};

  UserPrefs prefs;
  // Only the two exact codes are taken; "de" or "EN" leaves the default "en" in place.
  if (const Json* language = member(doc, "language");
      language != nullptr && language->is_string() && (*language == "en" || *language == "ru")) {
    prefs._language = language->get<std::string>();
  }
  // An empty string is treated like a missing member, so the location stays "auto".
  if (const Json* location = member(doc, "location");
      location != nullptr && location->is_string() && !location->get<std::string>().empty()) {
    prefs._location = location->get<std::string>();
  }
  if (const Json* favorites = member(doc, "favorites");
      favorites != nullptr && favorites->is_array()) {
    for (const Json& item : *favorites) {
      if (!item.is_string()) continue;
      auto id = item.get<std::string>();
      // The first occurrence wins and keeps its place: ["a", 5, "b", "a"] is read as ["a", "b"].
      // This keeps the list free of duplicates, which toggleFavorite relies on.
      if (std::find(prefs._favorites.begin(), prefs._favorites.end(), id) ==
          prefs._favorites.end()) {
        prefs._favorites.push_back(std::move(id));
      }
    }
  }
  // These fallbacks repeat the member initialisers in the header; change both together, or an
  // empty document and a missing document would read differently.
  prefs._motion = booleanOr(member(doc, "motion"), true);
  prefs._ruDirect = booleanOr(member(doc, "ruDirect"), true);
  // Consent falls back to off, so a missing or malformed member does not count as consent.
  prefs._dataConsent = booleanOr(member(doc, "dataConsent"), false);
  // Records written before the block existed have no member: they read as on.
  prefs._blockOnDrop = booleanOr(member(doc, "blockOnDrop"), true);
  return prefs;
}

std::string UserPrefs::toJson() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of members
  // in the text.
  Json out = Json::object();
  out["language"] = _language;
  out["location"] = _location;
  out["favorites"] = _favorites;
  out["motion"] = _motion;
  out["ruDirect"] = _ruDirect;
  out["dataConsent"] = _dataConsent;
  out["blockOnDrop"] = _blockOnDrop;
  // A setter's text that is not valid UTF-8 is written with replacement characters rather than
  // failing the write.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

UserPrefs UserPrefs::copyWith(const UserPrefsChanges& changes) const {
  // Starting from a full copy carries over motion, which has no entry in the changes.
  UserPrefs next = *this;
  // Each test asks whether a field is present, not whether it is true or filled: ruDirect = false
  // is applied, and an empty favorites list clears the favourites.
  if (changes.language) next._language = *changes.language;
  if (changes.location) next._location = *changes.location;
  if (changes.favorites) next._favorites = *changes.favorites;
  if (changes.ruDirect) next._ruDirect = *changes.ruDirect;
  if (changes.dataConsent) next._dataConsent = *changes.dataConsent;
  if (changes.blockOnDrop) next._blockOnDrop = *changes.blockOnDrop;
  return next;
}

UserPrefs UserPrefs::toggleFavorite(const std::string& id) const {
  std::vector<std::string> favorites = _favorites;
  auto it = std::find(favorites.begin(), favorites.end(), id);
  if (it != favorites.end()) {
    // Removes the first match only, which is enough while the list holds no duplicates.
    favorites.erase(it);
  } else {
    favorites.push_back(id);
  }
  return copyWith({.favorites = std::move(favorites)});
}

}  // namespace karvo
