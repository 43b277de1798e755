// A preload library for the install test: loaded into a program with LD_PRELOAD, it sends one
// request line to the helper daemon's socket before the program's own code runs, prints the
// answer line on standard output and ends the process. The daemon then sees the program's
// executable as its peer, which is how the test asks "does the client check admit this binary?"
// without changing the app.
//   KARVO_TEST_SOCKET   socket path (default /run/ostrel-helper.sock)
//   KARVO_TEST_REQUEST  request line without its line feed (default {"op":"stop"})
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void fail(const char* what) {
  perror(what);
  _exit(2);
}

__attribute__((constructor)) static void sendOneRequest(void) {
  const char* path = getenv("KARVO_TEST_SOCKET");
  const char* request = getenv("KARVO_TEST_REQUEST");
  if (path == NULL) path = "/run/ostrel-helper.sock";
  if (request == NULL) request = "{\"op\":\"stop\"}";

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) fail("socket path");
  strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) fail("connect");
  // The daemon answers within its own timeouts; this bound only keeps a broken daemon from
  // hanging the test.
  struct timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  char line[4096];
  const size_t length = strlen(request);
  if (length + 1 > sizeof line) fail("request length");
  memcpy(line, request, length);
  line[length] = '\n';
  for (size_t done = 0; done < length + 1;) {
    const ssize_t n = write(fd, line + done, length + 1 - done);
    if (n <= 0) fail("write");
    done += (size_t)n;
  }
  size_t have = 0;
  while (have < sizeof line - 1) {
    const ssize_t n = read(fd, line + have, sizeof line - 1 - have);
    if (n <= 0) break;
    have += (size_t)n;
    if (memchr(line, '\n', have) != NULL) break;
  }
  line[have] = '\0';
  fputs(line, stdout);
  fflush(stdout);
  _exit(have > 0 ? 0 : 3);
}
