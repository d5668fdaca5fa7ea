/* The proxy engine's C interface.
 *
 * Every non-NULL text returned by these functions is newly allocated for the call; the caller
 * releases it exactly once with trelk_free. Texts passed in are only borrowed. Every function may
 * be called from any thread. */
#ifndef TRELK_H
#define TRELK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one engine log line: level 0 debug, 1 info, 2 warning or error. The message belongs
 * to the engine and is valid only during the call; calls may arrive from several threads at once. */
typedef void (*trelk_log_sink)(int level, const char* message);

/* A new copy of "trelk-proxy-core". */
char* trelk_version(void);

/* Starts the engine on a tun descriptor with a JSON configuration. NULL on success; otherwise the
 * reason. The descriptor belongs to the engine from this call on: it is closed on every failure. */
char* trelk_start(const char* config_json, int tun_fd);

/* Starts the engine on the count queues of one multi-queue tun device, running one shard of the
 * engine on each, on a thread of its own; a shard writes only to the queue it reads from. One
 * descriptor works as with trelk_start. NULL on success; otherwise the reason (also when the
 * descriptors are not queues of one tun device, or more than 64). Every descriptor belongs to the
 * engine from this call on: all are closed on every failure, and by trelk_stop once every shard
 * has ended. */
char* trelk_start_queues(const char* config_json, const int* tun_fds, int count);

/* Stops the running engine, if any, and closes its tun descriptors. */
void trelk_stop(void);

/* The running engine's counters as a JSON object, or NULL when no engine runs. */
char* trelk_stats(void);

/* Checks a proxy's exit address and UDP support; blocks for the whole check. Always a new text. */
char* trelk_check(const char* request_json);

/* Delivers log lines from min_level on to sink; NULL restores the default log on standard error. */
void trelk_set_log_sink(trelk_log_sink sink, int min_level);

/* Releases a text returned by one of the functions above; NULL does nothing. */
void trelk_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
