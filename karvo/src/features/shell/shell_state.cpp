// The application state for QML.
#include "features/shell/shell_state.h"

#include <QDebug>
#include <QDesktopServices>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <exception>

#include "karvo_build_settings.h"
#include "prefs/user_prefs_notifier.h"
#include "subscription/deep_link.h"

namespace karvo {

namespace {
// Joins the services behind one object that QML reads and calls. Preferences flow in through
// bindings set up in the constructor, so a stored change reaches the properties and the server
// list by itself; the setters write only to the preferences and never to the bound properties.
// Import links take another path: openImport() stores the link and its trust, and
// takePendingImport() clears both. QML gets the object through g_instance, so it must be
// constructed before the engine asks for the singleton.
ShellState* g_instance = nullptr;

QStringList toQt(const std::vector<std::string>& ids) {
  QStringList out;
  for (const std::string& id : ids) out << QString::fromStdString(id);
  return out;
}
}  // namespace

ShellState::ShellState(UserPrefsNotifier& prefs, StartupNotifier& startup, EntryNotifier& entry,
                       QObject* parent)
    : QObject(parent), _prefs(prefs), _startup(startup), _entry(entry) {
  g_instance = this;
  QBindable<UserPrefs> value = prefs.bindableValue();
  _language.setBinding([value] {
    return value.value().language() == "ru" ? QStringLiteral("ru") : QStringLiteral("en");
  });
  _ruDirect.setBinding([value] { return value.value().ruDirect(); });
  _blockOnDrop.setBinding([value] { return value.value().blockOnDrop(); });
  _consent.setBinding([value] { return value.value().dataConsent(); });
  // Both inputs must allow motion: a stored true with reduced motion set still gives false, and a
  // change of either one re-evaluates the binding.
  _motion.setBinding([this, value] { return value.value().motion() && !_reducedMotion.value(); });
  _servers.bindableLanguage().setBinding([this] { return _language.value(); });
  _servers.bindableFavorites().setBinding([value] { return toQt(value.value().favorites()); });
  _servers.bindableSelectedTag().setBinding(
      [value] { return QString::fromStdString(value.value().location()); });
  connect(&startup, &StartupNotifier::phaseChanged, this, &ShellState::startupPhaseChanged);
  // Once the subscription is forgotten, a running entry no longer applies and is cancelled.
  connect(&_changeKey, &ChangeKeyFlow::succeeded, &_entry, &EntryNotifier::cancel);
}

ShellState::~ShellState() {
  if (g_instance == this) g_instance = nullptr;
}

ShellState* ShellState::create(QQmlEngine* /*qml*/, QJSEngine* /*js*/) {
  Q_ASSERT(g_instance);
  QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

void ShellState::setLanguageApplier(std::function<void(const QString&)> apply) {
  _applyLanguage = std::move(apply);
  // Applied at once as well, so the texts match the current language without waiting for the next
  // change.
  if (_applyLanguage) _applyLanguage(language());
}

QUrl ShellState::privacyUrl() const {
  const QUrl url(QString::fromUtf8(settings::privacyUrl.data(),
                                  static_cast<qsizetype>(settings::privacyUrl.size())),
                 QUrl::StrictMode);
  const bool web = url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http");
  // An address with another scheme or without a host becomes an empty URL, which
  // openPrivacyPolicy() takes as nothing to open.
  return url.isValid() && web && !url.host().isEmpty() ? url : QUrl();
}

void ShellState::setLanguage(const QString& code) {
  // The translator goes first so that the bindings re-evaluated by the change read new texts.
  if (_applyLanguage) _applyLanguage(code == QStringLiteral("ru") ? code : QStringLiteral("en"));
  _prefs.setLanguage(code);
}

void ShellState::setRuDirect(bool on) { _prefs.setRuDirect(on); }

void ShellState::setBlockOnDrop(bool on) { _prefs.setBlockOnDrop(on); }

void ShellState::toggleFavorite(const QString& id) { _prefs.toggleFavorite(id); }

void ShellState::acceptConsent() { _prefs.acceptDataConsent(); }

void ShellState::openPrivacyPolicy() {
  const QUrl url = privacyUrl();
  if (!url.isEmpty()) QDesktopServices::openUrl(url);
}

void ShellState::selectLocation(const QString& tag) { _select_(tag); }

// The tag is taken by value because the coroutine can outlive the reference passed to
// selectLocation().
QCoro::Task<> ShellState::_select_(QString tag) {
  QPointer<ShellState> self(this);
  try {
    if (_select) {
      co_await _select(tag);
    } else {
      _prefs.setLocation(tag);
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "select location: failed:" << e.what();
  } catch (...) {
    qDebug().noquote() << "select location: failed";
  }
  // Reached after a failure too, since the handlers above only log. The pointer is checked because
  // this object may have been destroyed during the await.
  if (self) emit self->locationSelected(tag);
}

// Compares lower-cased hosts, and one matching base is enough. A link that does not parse, or
// whose manifest address has no host, counts as foreign.
bool ShellState::isOwnCatalogLink(const QString& link) {
  const std::optional<QString> manifest = deep_link::parseImportDeepLink(QUrl(link));
  if (!manifest) return false;
  const QString host = QUrl(*manifest).host().toLower();
  if (host.isEmpty()) return false;
  for (const QString& base : deep_link::defaultManifestBases()) {
    if (QUrl(base).host().toLower() == host) return true;
  }
  return false;
}

void ShellState::openImport(const QString& link, const std::function<void(const QString&)>& go) {
  const QString scheme = QUrl(link).scheme().toLower();
  if (scheme != QStringLiteral("karvo") && scheme != QStringLiteral("ostrel")) return;
  _entry.cancel();
  _pendingLink = link;
  // Set before the signal, because the link and its trust share one notification and are read
  // together.
  _pendingTrusted = isOwnCatalogLink(link);
  emit pendingImportChanged();
  if (go) go(QStringLiteral("/key"));
}

void ShellState::takePendingImport() {
  // With nothing pending a repeated call emits no signal.
  if (_pendingLink.isEmpty()) return;
  _pendingLink.clear();
  _pendingTrusted = false;
  emit pendingImportChanged();
}

}  // namespace karvo
