// A loopback TCP port held by another local user, as real processes: a throwaway user made with
// useradd (removed with userdel -r afterwards) and a child process running as that user which
// listens on 127.0.0.1 (or on the IPv6 any address, which takes IPv4 connections too), accepts
// every connection and hands back whatever it is sent. Needs root; skippedBecause() says why not.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace karvo::testing {

class ForeignListener {
 public:
  enum class Bind { ipv4Loopback, ipv6Any };

  explicit ForeignListener(Bind bind = Bind::ipv4Loopback) {
    if (::geteuid() != 0) {
      skipped_ = "needs root to make a throwaway user (useradd) and act as it";
      return;
    }
    name_ = "karvofl" + std::to_string(::getpid());
    home_ = "/tmp/" + name_;
    if (_run({"/usr/sbin/useradd", "-m", "-d", home_, "-s", "/usr/sbin/nologin", name_}) != 0) {
      skipped_ = "useradd " + name_ + " failed";
      return;
    }
    made_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      skipped_ = "the user " + name_ + " made by useradd is not known";
      return;
    }
    uid_ = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int portPipe[2];
    int dataPipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(dataPipe, O_CLOEXEC) != 0) {
      skipped_ = "pipe failed";
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only system calls from here on: the test program may have other threads.
      ::close(portPipe[0]);
      ::close(dataPipe[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid_) != 0) ::_exit(120);
      int fd = -1;
      if (bind == Bind::ipv6Any) {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(121);
      } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(121);
      }
      if (::listen(fd, 8) != 0) ::_exit(122);
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      const uint16_t port = ntohs(bind == Bind::ipv6Any
                                      ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(123);
      ::close(portPipe[1]);
      while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        char buffer[4096];
        pollfd p{c, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0) {
          const ssize_t n = ::read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          if (::write(dataPipe[1], buffer, static_cast<size_t>(n)) != n) ::_exit(124);
        }
        ::close(c);
      }
    }
    ::close(portPipe[1]);
    ::close(dataPipe[1]);
    data_ = dataPipe[0];
    uint16_t port = 0;
    pollfd p{portPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0 && ::read(portPipe[0], &port, sizeof port) == sizeof port) {
      port_ = port;
    } else {
      skipped_ = "the listener as " + name_ + " did not start";
    }
    ::close(portPipe[0]);
  }

  ~ForeignListener() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (data_ >= 0) ::close(data_);
    if (made_) (void)_run({"/usr/sbin/userdel", "-r", name_});
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Empty when the listener runs; else why the test cannot run here.
  [[nodiscard]] const std::string& skippedBecause() const { return skipped_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] uid_t uid() const { return uid_; }

  // Everything sent to the listener so far, waiting `quiet` for more after the last byte.
  [[nodiscard]] std::string received(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    char buffer[4096];
    pollfd p{data_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
      const ssize_t n = ::read(data_, buffer, sizeof buffer);
      if (n <= 0) break;
      got_.append(buffer, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  static int _run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string skipped_;
  std::string name_;
  std::string home_;
  bool made_ = false;
  uid_t uid_ = 0;
  pid_t child_ = -1;
  int data_ = -1;
  uint16_t port_ = 0;
  std::string got_;
};

}  // namespace karvo::testing
