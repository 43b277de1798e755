// A program start for the single-instance tests that run real processes, as other users too:
//   single_instance_launch [--socket PATH] [--stay] [ARGS...]
//       a launch as the runner makes it (startSingleInstance with ARGS): prints "handed over", or
//       "running PATH" when it became the running instance; with --stay that one then prints
//       "link L" for each link it receives until it is ended. The exit status is the launch's.
//   single_instance_launch --command NAME [--socket PATH]
//       a remote command as karvoctl sends it: prints "answered" and exits 0, or prints why not
//       on stderr and exits 1.
//   single_instance_launch --listen PATH
//       an impostor on PATH (open to every user): prints "listening", then "request BYTES" for
//       what each connection sends, and answers "ok" or a made-up status, until it is ended.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <memory>

#include "remote_command_client.h"
#include "single_instance.h"
#include "single_instance_socket.h"

namespace {

using karvo::toolkit::services::SingleInstance;
namespace remote = karvo::toolkit::services::remote;

void say(const QString& line) {
  std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
  std::fflush(stdout);
}

int impostor(const QByteArray& path) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (server < 0 || path.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) return 3;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.constData(), 0777) != 0 || ::listen(server, 16) != 0) {
    std::perror("listen");
    return 3;
  }
  say(QStringLiteral("listening"));
  for (;;) {
    const int client = ::accept(server, nullptr, nullptr);
    if (client < 0) continue;
    const timeval limit{3, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    QByteArray request;
    char buffer[512];
    ssize_t got = 0;
    while (!request.contains('\n') && (got = ::read(client, buffer, sizeof buffer)) > 0) {
      request.append(buffer, got);
    }
    if (!request.isEmpty()) {
      say(QStringLiteral("request ") + QString::fromUtf8(request.trimmed()));
      const QByteArray answer =
          request.startsWith('{')
              ? R"({"ok":true,"result":{"state":"connected","sessionSeconds":1}})"
                "\n"
              : "ok\n";
      (void)::write(client, answer.constData(), static_cast<size_t>(answer.size()));
    }
    ::close(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments();
  const QString program = args.takeFirst();
  QString socketPath;
  QString command;
  bool stay = false;
  QStringList launchArguments{program};
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--listen") && i + 1 < args.size()) {
      return impostor(QFile::encodeName(args[++i]));
    }
    if (args[i] == QLatin1String("--socket") && i + 1 < args.size()) {
      socketPath = args[++i];
    } else if (args[i] == QLatin1String("--command") && i + 1 < args.size()) {
      command = args[++i];
    } else if (args[i] == QLatin1String("--stay")) {
      stay = true;
    } else {
      launchArguments << args[i];
    }
  }

  if (!command.isEmpty()) {
    if (socketPath.isEmpty()) {
      remote::SocketPlace place = remote::singleInstanceSocketPlace();
      if (place.path.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(place.error));
        return 1;
      }
      socketPath = place.path;
    }
    const remote::CommandAnswer answer = remote::sendCommand(socketPath, command, {}, 5000);
    if (answer.outcome == remote::CommandAnswer::Outcome::answered) {
      say(QStringLiteral("answered"));
      return 0;
    }
    std::fprintf(stderr, "not answered (%d): %s\n", static_cast<int>(answer.outcome),
                 qPrintable(answer.errorMessage));
    return 1;
  }

  std::unique_ptr<SingleInstance> instance;
  if (const auto status =
          karvo::toolkit::services::startSingleInstance(launchArguments, instance, socketPath)) {
    if (*status == 0) say(QStringLiteral("handed over"));
    return *status;
  }
  say(QStringLiteral("running ") + instance->socketPath());
  if (!stay) return 0;
  QObject::connect(instance.get(), &SingleInstance::linkReceived,
                   [](const QString& link) { say(QStringLiteral("link ") + link); });
  return QCoreApplication::exec();
}
