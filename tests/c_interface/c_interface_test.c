/* Calls every function of the engine's C interface from C. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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

/* A check through a proxy at a loopback port that nobody listens on. */
static char dead_request[160];

static void* check_dead(void* reply) {
  *(char**)reply = trelk_check(dead_request);
  return NULL;
}

/* Binds a TCP socket to a loopback port without listening on it; the port, or exits. */
static int dead_port(int* socket_fd) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (*socket_fd < 0 || bind(*socket_fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(*socket_fd, (struct sockaddr*)&address, &length) != 0) {
    perror("socket");
    exit(2);
  }
  return ntohs(address.sin_port);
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

  /* Checks from several threads at once while the engine runs: each fails every service. */
  int dead;
  snprintf(dead_request, sizeof dead_request,
           "{\"proxy\":{\"kind\":\"socks5\",\"port\":%d},\"proxy_dial_hosts\":[\"127.0.0.1\"],\"timeout\":5}",
           dead_port(&dead));
  pthread_t threads[4];
  char* replies[4];
  for (int i = 0; i < 4; ++i) CHECK(pthread_create(&threads[i], NULL, check_dead, &replies[i]) == 0);
  for (int i = 0; i < 4; ++i) {
    pthread_join(threads[i], NULL);
    const char* failed = "{\"udp\":false,\"error\":\"ip_check_failed\",\"errorDetail\":\"GET ";
    CHECK(replies[i] != NULL && strncmp(replies[i], failed, strlen(failed)) == 0 &&
          strstr(replies[i], ": socks5: could not connect to the proxy: ") != NULL &&
          strstr(replies[i], "Connection refused") != NULL);
    trelk_free(replies[i]);
  }
  close(dead);

  trelk_stop();
  CHECK(is_closed(fd));
  CHECK(lines_at_info == 1);
  CHECK(trelk_stats() == NULL);

  /* Several descriptors must be queues of one tun device: two pipes are not, and both are closed. */
  const char* valid = "{\"proxy\":{\"kind\":\"http\",\"port\":3128},\"proxy_dial_hosts\":[\"127.0.0.1\"]}";
  int queues[2] = {descriptor(), descriptor()};
  reason = trelk_start_queues(valid, queues, 2);
  CHECK(reason != NULL && strstr(reason, "is not a tun queue") != NULL);
  CHECK(is_closed(queues[0]) && is_closed(queues[1]));
  trelk_free(reason);
  /* One descriptor starts the engine as trelk_start does; the stop closes it. */
  queues[0] = descriptor();
  reason = trelk_start_queues(valid, queues, 1);
  CHECK(reason == NULL);
  trelk_free(reason);
  CHECK(!is_closed(queues[0]));
  trelk_stop();
  CHECK(is_closed(queues[0]));

  trelk_set_log_sink(NULL, 0);
  return failures == 0 ? 0 : 1;
}
