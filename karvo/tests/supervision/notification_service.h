// A notification service for the desktop notifier's test: it records what it was asked to show.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <vector>

class SupervisionNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Shown {
    uint replaces;
    QString summary;
    QString body;
  };
  std::vector<Shown> shown;

 public slots:
  uint Notify(const QString& /*app*/, uint replaces, const QString& /*icon*/,
              const QString& summary, const QString& body, const QStringList& /*actions*/,
              const QVariantMap& /*hints*/, int /*timeout*/) {
    shown.push_back({replaces, summary, body});
    return 41;
  }
};
