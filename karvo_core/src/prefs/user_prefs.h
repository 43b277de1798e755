// The user's non-secret choices (language, location, favourites, motion, direct ranges, data-use
// consent, blocking while the VPN is down) as one immutable value, read forgivingly from and
// written to a small JSON document.
#pragma once

#include <QMetaType>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// The fields copyWith replaces; absent ones are carried over. motion is never changed.
struct UserPrefsChanges {
  std::optional<std::string> language = std::nullopt;
  std::optional<std::string> location = std::nullopt;
  std::optional<std::vector<std::string>> favorites = std::nullopt;
  std::optional<bool> ruDirect = std::nullopt;
  std::optional<bool> dataConsent = std::nullopt;
  std::optional<bool> blockOnDrop = std::nullopt;
};

class UserPrefs {
 public:
  // The defaults: "en", "auto", no favourites, motion on, direct ranges on, no consent, block on.
  UserPrefs() = default;
  UserPrefs(std::string language, std::string location, std::vector<std::string> favorites,
            bool motion, bool ruDirect, bool dataConsent, bool blockOnDrop = true);

  // "en" or "ru" when read; a setter may hold any text, which reads back as "en".
  [[nodiscard]] const std::string& language() const noexcept { return _language; }
  // The chosen location's tag, or "auto".
  [[nodiscard]] const std::string& location() const noexcept { return _location; }
  // Favourite location ids, no duplicates, in the order added.
  [[nodiscard]] const std::vector<std::string>& favorites() const noexcept { return _favorites; }
  [[nodiscard]] bool motion() const noexcept { return _motion; }
  [[nodiscard]] bool ruDirect() const noexcept { return _ruDirect; }
  [[nodiscard]] bool dataConsent() const noexcept { return _dataConsent; }
  // The daemon blocks every connection outside the tunnel from a start until the user's own
  // stop, so a tunnel that drops (a crash, a restart, a failed start) leaks nothing. Off: the
  // tunnel is unprotected whenever the core is down.
  [[nodiscard]] bool blockOnDrop() const noexcept { return _blockOnDrop; }

  // Never fails on bad content: no text, text that is not JSON or not a JSON object give the
  // defaults, and every member that is missing or wrong falls back to its own default.
  [[nodiscard]] static UserPrefs fromJson(std::optional<std::string_view> text);
  // The seven members in a fixed order: language, location, favorites, motion, ruDirect,
  // dataConsent, blockOnDrop.
  [[nodiscard]] std::string toJson() const;

  [[nodiscard]] UserPrefs copyWith(const UserPrefsChanges& changes) const;
  // Removes id when it is a favourite (the others keep their order), otherwise appends it.
  [[nodiscard]] UserPrefs toggleFavorite(const std::string& id) const;

  bool operator==(const UserPrefs&) const = default;

 private:
  std::string _language = "en";
  std::string _location = "auto";
  std::vector<std::string> _favorites;
  bool _motion = true;
  bool _ruDirect = true;
  bool _dataConsent = false;
  bool _blockOnDrop = true;
};

}  // namespace karvo

Q_DECLARE_METATYPE(karvo::UserPrefs)
