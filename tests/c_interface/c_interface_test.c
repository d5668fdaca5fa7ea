/* Calls every function of the engine's C interface from C. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "trelk.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static int lines_at_info = 0;

static void sink(int level, const char* message) {
  if (level == 1 && strcmp(message, "stack stopped") == 0) ++lines_at_info;
}

static int is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

/* The read end of a new pipe stands in for a tun descriptor; the write end is closed. */
static int descriptor(void) {
  int fds[2];
  if (pipe(fds) != 0) {
    perror("pipe");
    exit(2);
  }
  close(fds[1]);
  return fds[0];
}

int main(void) {
  char* version = trelk_version();
  CHECK(version != NULL && strcmp(version, "trelk-proxy-core") == 0);
  trelk_free(version);
  trelk_free(NULL);

  trelk_set_log_sink(sink, 1);

  int fd = descriptor();
  char* reason = trelk_start("{", fd);
  CHECK(reason != NULL && strncmp(reason, "could not parse config: ", 24) == 0);
  CHECK(is_closed(fd));
  trelk_free(reason);

  fd = descriptor();
  reason =
      trelk_start("{\"proxy\":{\"kind\":\"http\",\"port\":3128},\"proxy_dial_hosts\":[\"127.0.0.1\"]}", fd);
  CHECK(reason == NULL);
  trelk_free(reason);
  CHECK(!is_closed(fd));

  char* stats = trelk_stats();
  CHECK(stats != NULL && stats[0] == '{');
  trelk_free(stats);

  char* reply = trelk_check(NULL);
  CHECK(reply != NULL &&
        strcmp(reply, "{\"error\":\"invalid_config\",\"errorDetail\":\"config is required\"}") == 0);
  trelk_free(reply);

  trelk_stop();
  CHECK(is_closed(fd));
  CHECK(lines_at_info == 1);
  CHECK(trelk_stats() == NULL);

  trelk_set_log_sink(NULL, 0);
  return failures == 0 ? 0 : 1;
}
