// The preferences store over QSettings.
#include "preferences_plugin.h"

#include <karvo_build_settings.h>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <optional>

#include "call_arguments.h"
#include "method_channel.h"

namespace karvo::toolkit::services {

namespace {

// Keeps typed preferences in an INI file by storing each value as text with its type in front.
// _handle serves every method: getAll runs the stored texts through decode, while a setter checks
// the key with keyProblem and the value with encode before anything is changed. All changes then
// share one ending that syncs the file and checks its status, so success is answered only after
// the write.
std::optional<std::string> keyProblem(const std::optional<QString>& key) {
  if (!key || key->isEmpty()) return "a key is required";
  // Measured in UTF-8 bytes: 128 letters "é" make 256 and pass, 129 make 258 and are refused.
  if (key->toUtf8().size() > kMaxPreferenceKeyBytes) return "the key is too long";
  for (QChar c : *key) {
    // QSettings reads "/" and "\" as group separators.
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control) {
      return "the key contains a character that is not allowed";
    }
  }
  return std::nullopt;
}

// The stored text of a value, or nothing when `value` does not have the type of `method`.
std::optional<QString> encode(const std::string& method, const Value& value) {
  // Method and value type must agree in each branch, with no conversion between them: setInt with
  // a floating-point value falls through to the empty result at the end.
  if (method == "setBool" && value.isBool()) {
    return value.asBool() ? QStringLiteral("bool:true") : QStringLiteral("bool:false");
  }
  if (method == "setInt" && value.isInt()) {
    return QStringLiteral("int:") + QString::number(value.asInt());
  }
  // A whole number such as 2.0 is stored as "double:2"; only the prefix makes it come back as a
  // double and not as an integer.
  if (method == "setDouble" && value.isDouble()) {
    // 17 significant digits give back the same double.
    return QStringLiteral("double:") + QString::number(value.asDouble(), 'g', 17);
  }
  if (method == "setString" && value.isString()) {
    return QStringLiteral("string:") + QString::fromStdString(value.asString());
  }
  // JSON keeps the item borders whatever the items contain: the items a,b and c become
  // list:["a,b","c"]. An empty list is stored as list:[].
  if (method == "setStringList" && value.isList()) {
    QJsonArray items;
    for (const Value& item : value.asList()) {
      // One item that is not a string refuses the whole list, so no shortened list is stored.
      if (!item.isString()) return std::nullopt;
      items.append(QString::fromStdString(item.asString()));
    }
    return QStringLiteral("list:") +
           QString::fromUtf8(QJsonDocument(items).toJson(QJsonDocument::Compact));
  }
  return std::nullopt;
}

std::optional<Value> decode(const QString& stored) {
  // Only the first colon separates type from text, so "string:a:b" gives the type "string" and the
  // text "a:b".
  const qsizetype colon = stored.indexOf(QLatin1Char(':'));
  if (colon < 0) return std::nullopt;
  const QStringView type = QStringView(stored).left(colon);
  const QString text = stored.mid(colon + 1);
  bool ok = false;
  if (type == u"bool") {
    if (text == u"true") return Value(true);
    if (text == u"false") return Value(false);
  } else if (type == u"int") {
    // Text that is not a number, or does not fit in 64 bits, leaves ok false and ends at the empty
    // result below.
    const qlonglong i = text.toLongLong(&ok);
    if (ok) return Value(static_cast<int64_t>(i));
  } else if (type == u"double") {
    const double d = text.toDouble(&ok);
    if (ok) return Value(d);
  } else if (type == u"string") {
    return Value(text.toStdString());
  } else if (type == u"list") {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // Text that is not valid JSON gives a null document, which is not an array either, so this
    // check covers both cases.
    if (!doc.isArray()) return std::nullopt;
    List items;
    for (const auto& item : doc.array()) {
      if (!item.isString()) return std::nullopt;
      items.emplace_back(item.toString().toStdString());
    }
    return Value(std::move(items));
  }
  return std::nullopt;
}

}  // namespace

QString defaultPreferencesFile() {
  // The length is passed along, so the identifier need not end in a null character.
  const auto id = QString::fromUtf8(settings::appBundleIdentifier.data(),
                                    static_cast<qsizetype>(settings::appBundleIdentifier.size()));
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QLatin1Char('/') + id + QStringLiteral("/preferences.ini");
}

PreferencesPlugin::PreferencesPlugin(const QString& file)
    : settings_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

PreferencesPlugin::~PreferencesPlugin() {
  // The handler captures this and must not stay on the messenger after the plugin is gone.
  if (platform_) MethodChannel(*platform_, kPreferencesChannel).setMethodCallHandler({});
}

void PreferencesPlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kPreferencesChannel)
      .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
        _handle(call, result);
      });
}

void PreferencesPlugin::_handle(const MethodCall& call, const MethodResultSink& result) {
  const std::string& m = call.method;
  if (m == "getAll") {
    Map all;
    for (const QString& key : settings_->allKeys()) {
      // An unreadable entry is skipped on its own; the remaining preferences are still returned.
      if (auto value = decode(settings_->value(key).toString())) {
        all.emplace(key.toStdString(), std::move(*value));
      } else {
        // Not written by us (or damaged by hand): leave it in the file, keep it from the UI.
        qWarning("karvo: preference %s unreadable; ignored", qPrintable(key));
      }
    }
    result.success(std::move(all));
    return;
  }

  if (m == "clear") {
    settings_->clear();
  } else {
    // The method name is checked before the key, so an unknown method gets notImplemented and not
    // a complaint about its arguments.
    const bool isSetter = m == "setBool" || m == "setInt" || m == "setDouble" || m == "setString" ||
                          m == "setStringList";
    if (!isSetter && m != "remove") {
      result.notImplemented();
      return;
    }
    // A key that is missing or not a string arrives here as an empty optional, and keyProblem
    // reports both as "a key is required".
    const std::optional<QString> key = detail::stringArgument(call.arguments, "key");
    if (auto problem = keyProblem(key)) {
      result.error("bad_args", m + ": " + *problem);
      return;
    }
    if (isSetter) {
      const Value* value = call.arguments.find("value");
      // A missing value and one of the wrong type both leave stored empty and get the same error,
      // before the settings are touched.
      std::optional<QString> stored = value ? encode(m, *value) : std::nullopt;
      if (!stored) {
        result.error("bad_args", m + ": the value has the wrong type");
        return;
      }
      settings_->setValue(*key, *stored);
    } else {
      // QSettings takes an empty key here to mean every key in the group; keyProblem has already
      // refused it, so this cannot empty the store.
      settings_->remove(*key);
    }
  }
  // QSettings would otherwise write at some later time. setValue, remove and clear return no
  // result, so the status has to be read after sync to learn of a failed write.
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    result.error("failed", "preferences could not be saved");
    return;
  }
  result.success();
}

}  // namespace karvo::toolkit::services
