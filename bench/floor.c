/* The floor for the whole-process benchmarks: the same wire work as
 * `kelo_orv --stop` and `kelo_orv --start`, done with plain blocking POSIX
 * calls and nothing else, so that the program's cost can be read as a ratio
 * to what the exchanges themselves cost.
 *
 *   kelo_bench_floor --stop | --start
 *
 * It finds the socket as the program does, opens and closes one probe
 * connection, and then makes each call on a fresh connection: the same
 * request head and body bytes, the whole reply read, a half-close, a close.
 * It prints the same lines. Reply decoding is only as deep as the prompt
 * benchmark peer needs ("state" and "pid" of a status result); it is a
 * measuring stick, not a client. */
#define _GNU_SOURCE

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Builds JSON-RPC requests by hand in growable byte buffers, sends each over a Unix socket and
   picks the answers out of the reply text by substring search. main resolves the socket path once
   and hands it to the stop or the start sequence. Each sequence reuses three buffers, so the
   params must be complete before the envelope copies them, and the envelope before the call sends
   it. Request ids come from one file-wide counter. A failed exchange prints an error and exits the
   process, so callers check no return codes. */
static const char service_name[] = "kelo_orv";

/* The first len bytes of cap allocated ones are in use. A zeroed struct is a valid empty buffer,
   and setting len to 0 reuses the storage. The content carries no terminating NUL unless call has
   added one. */
struct buf {
  char* data;
  size_t len;
  size_t cap;
};

/* Does not return, and callers rely on that. The format must take exactly two strings; a caller
   with one message passes "" for the other. */
static void fail(const char* fmt, const char* a, const char* b) {
  fputs("Error: ", stderr);
  fprintf(stderr, fmt, a, b);
  fputc('\n', stderr);
  exit(1);
}

/* May move the storage, so a pointer into data taken before this call must not be used after it. */
static void reserve(struct buf* b, size_t extra) {
  if (b->len + extra <= b->cap)
    return;
  size_t cap = b->cap ? b->cap : 1024;
  /* Doubling keeps repeated small appends cheap: with cap 1024, len 1000 and extra 100, the new
     capacity is 2048. */
  while (cap < b->len + extra)
    cap *= 2;
  char* p = realloc(b->data, cap);
  if (p == NULL)
    fail("%s%s", "out of memory", "");
  b->data = p;
  b->cap = cap;
}

/* The source must not lie inside the same buffer, since growing it could free those bytes before
   the copy. */
static void put(struct buf* b, const char* s, size_t n) {
  reserve(b, n);
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

static void puts_(struct buf* b, const char* s) {
  put(b, s, strlen(s));
}

/* A JSON string: quotes and backslashes escaped, the short escapes for the
 * usual control characters, \u00xx (lower-case hex) for the others, and every
 * other byte as it is. */
static void put_json_string(struct buf* b, const char* s) {
  static const char hex[] = "0123456789abcdef";
  put(b, "\"", 1);
  /* Read as unsigned: where char is signed, a UTF-8 byte of 0x80 or more would be negative, pass
     the test for control characters and index hex out of range. */
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    switch (*p) {
      case '"':
        put(b, "\\\"", 2);
        break;
      case '\\':
        put(b, "\\\\", 2);
        break;
      case '\b':
        put(b, "\\b", 2);
        break;
      case '\t':
        put(b, "\\t", 2);
        break;
      case '\n':
        put(b, "\\n", 2);
        break;
      case '\f':
        put(b, "\\f", 2);
        break;
      case '\r':
        put(b, "\\r", 2);
        break;
      default:
        if (*p < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', hex[*p >> 4], hex[*p & 15]};
          put(b, esc, 6);
        } else {
          put(b, (const char*)p, 1);
        }
    }
  }
  put(b, "\"", 1);
}

/* Joins a relative piece to a directory: no separator after an empty
 * directory or one that already ends in '/'. */
static char* join(const char* dir, const char* piece) {
  size_t n = strlen(dir);
  const char* sep = (n == 0 || dir[n - 1] == '/') ? "" : "/";
  char* out;
  if (asprintf(&out, "%s%s%s", dir, sep, piece) < 0)
    fail("%s%s", "out of memory", "");
  /* A fresh allocation that the caller frees. */
  return out;
}

/* KELO_PROC_SOCKET is taken as the whole path; otherwise the path is built below KELO_SOCKET_DIR,
   then HOME, then /tmp. With only HOME=/home/operator it is
   /home/operator/kelo/var/sockets/kelo_proc/rpc.sock. A variable set to an empty string still
   counts as set. The caller frees the result. */
static char* proc_socket_path(void) {
  const char* explicit_path = getenv("KELO_PROC_SOCKET");
  if (explicit_path != NULL)
    return strdup(explicit_path);
  const char* dir = getenv("KELO_SOCKET_DIR");
  /* Stays NULL when the directory comes from getenv, whose string must not be freed; free(NULL)
     does nothing. */
  char* owned = NULL;
  if (dir == NULL) {
    const char* home = getenv("HOME");
    owned = join(home != NULL ? home : "/tmp", "kelo/var/sockets");
    dir = owned;
  }
  char* manager_dir = join(dir, "kelo_proc");
  char* path = join(manager_dir, "rpc.sock");
  free(manager_dir);
  free(owned);
  return path;
}

static int open_connection(const char* path) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  size_t n = strlen(path);
  /* Equality is refused too, because the terminating NUL needs a place in sun_path. */
  if (n >= sizeof addr.sun_path) {
    fail("failed to connect to default socket %s: %s", path, "socket path too long");
  }
  memcpy(addr.sun_path, path, n + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail("socket: %s%s", strerror(errno), "");
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) {
    fail("failed to connect to default socket %s: %s", path, strerror(errno));
  }
  return fd;
}

/* Uses up the caller's iovec array: its entries are changed as bytes go out. */
static void write_all(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail("write failed: %s%s", strerror(errno), "");
    }
    size_t done = (size_t)n;
    /* Steps over the fully written pieces, then trims the one cut short. With a head of 100 bytes,
       a body of 200 and 150 written, the head is dropped and the body resumes at offset 50 with
       150 left. */
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = (char*)iov->iov_base + done;
      iov->iov_len -= done;
    }
  }
}

/* Looks only after a newline, so the status line is never matched. The result points just past the
   colon, with any space still in front of the value; strtoul skips it. */
static const char* find_header(const char* head, size_t head_len, const char* name) {
  size_t name_len = strlen(name);
  const char* end = head + head_len;
  for (const char* line = memchr(head, '\n', head_len); line != NULL && line + 1 < end;
       line = memchr(line, '\n', (size_t)(end - line))) {
    ++line;
    /* The length test comes first so that neither the comparison nor the look at the colon reads
       past the head. */
    if ((size_t)(end - line) > name_len && strncasecmp(line, name, name_len) == 0 &&
        line[name_len] == ':') {
      return line + name_len + 1;
    }
  }
  return NULL;
}

/* One call: a fresh connection, the POST, the whole reply, a half-close and a
 * close. Returns the reply body, NUL-terminated, in `reply`. */
static void call(const char* path, const struct buf* body, struct buf* reply) {
  int fd = open_connection(path);
  char head[160];
  int head_len = snprintf(head, sizeof head,
                          "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\n"
                          "host: localhost\r\ncontent-length: %zu\r\n\r\n",
                          body->len);
  struct iovec iov[2] = {{head, (size_t)head_len}, {body->data, body->len}};
  write_all(fd, iov, 2);

  reply->len = 0;
  size_t head_end = 0;
  /* Means that no content-length has been seen; the reply then ends when the peer closes. */
  size_t want = SIZE_MAX;
  for (;;) {
    /* Tested before reading, since a peer that keeps the connection open after a full reply would
       leave another read blocked. */
    if (head_end != 0 && reply->len >= want)
      break;
    reserve(reply, 4096);
    /* One byte is held back for the NUL added at the end. The reserve above leaves at least 4095
       to read, so a result of 0 can only mean end of stream. */
    ssize_t n = read(fd, reply->data + reply->len, reply->cap - reply->len - 1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail("read failed: %s%s", strerror(errno), "");
    }
    if (n == 0)
      break;
    reply->len += (size_t)n;
    if (head_end == 0) {
      /* Searches from the start each time, because the blank line may be split across two reads. */
      const char* blank = memmem(reply->data, reply->len, "\r\n\r\n", 4);
      if (blank == NULL)
        continue;
      /* The 4 steps over the blank line itself. If it is found at offset 80 and content-length is
         70, the body starts at 84 and the reply is complete at 154 bytes. */
      head_end = (size_t)(blank - reply->data) + 4;
      const char* cl = find_header(reply->data, head_end, "content-length");
      if (cl != NULL)
        want = head_end + strtoul(cl, NULL, 10);
    }
  }
  shutdown(fd, SHUT_WR);
  close(fd);

  /* Ten bytes are compared, so any 2xx status passes. A connection closed before the end of the
     head fails here as well. */
  if (head_end == 0 || reply->len < 12 || memcmp(reply->data, "HTTP/1.1 2", 10) != 0) {
    fail("%s%s", "unexpected reply from the process manager", "");
  }
  /* Drops bytes that arrived beyond the announced body. */
  if (want != SIZE_MAX && reply->len > want)
    reply->len = want;
  /* Source and destination can overlap, which memcpy does not allow. */
  memmove(reply->data, reply->data + head_end, reply->len - head_end);
  reply->len -= head_end;
  reply->data[reply->len] = '\0';
}

/* Advances with each envelope, so every poll carries an id of its own. */
static unsigned long next_id = 1;

/* Rebuilds b from empty. The params must already be valid JSON and live in another buffer, as they
   are copied in unquoted. */
static void envelope(struct buf* b, const char* method, const struct buf* params) {
  b->len = 0;
  puts_(b, "{\"jsonrpc\":\"2.0\",\"method\":\"");
  puts_(b, method);
  puts_(b, "\",\"params\":");
  put(b, params->data, params->len);
  char id[32];
  int n = snprintf(id, sizeof id, ",\"id\":%lu}", next_id++);
  put(b, id, (size_t)n);
}

/* The "state" word of a status result, copied into `out`; empty when absent. */
static void status_of(const struct buf* reply, char* state, size_t cap, long* pid, int* has_pid) {
  /* The colon is part of the pattern so that a state whose value is "error" is not taken for an
     error reply. */
  if (strstr(reply->data, "\"error\":") != NULL) {
    fail("service_status failed for %s: %s", service_name, reply->data);
  }
  state[0] = '\0';
  const char* s = strstr(reply->data, "\"state\":\"");
  if (s != NULL) {
    /* Skips the nine characters of the pattern, to the first letter of the value. */
    s += 9;
    const char* e = strchr(s, '"');
    size_t n = e != NULL ? (size_t)(e - s) : 0;
    /* Cuts an overlong word so that it fits with its NUL. */
    if (n >= cap)
      n = cap - 1;
    memcpy(state, s, n);
    state[n] = '\0';
  }
  /* When the key is absent, has_pid becomes 0 and pid keeps the caller's value. */
  const char* p = strstr(reply->data, "\"pid\":");
  *has_pid = p != NULL;
  if (p != NULL)
    *pid = strtol(p + 6, NULL, 10);
}

static double now_seconds(void) {
  struct timespec ts;
  /* The monotonic clock keeps the deadlines unaffected by changes to the wall clock. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_between_polls(void) {
  struct timespec half = {0, 500 * 1000 * 1000};
  /* nanosleep writes the unslept time back into half, so after a signal only the rest is slept. */
  while (nanosleep(&half, &half) < 0 && errno == EINTR) {
  }
}

static void name_params(struct buf* p) {
  p->len = 0;
  puts_(p, "{\"name\":");
  put_json_string(p, service_name);
  puts_(p, "}");
}

static int is(const char* a, const char* b) {
  return strcmp(a, b) == 0;
}

static void stop(const char* path) {
  struct buf params = {0}, body = {0}, reply = {0};
  char state[64];
  long pid = 0;
  int has_pid = 0;
  /* Filled once for all the calls below; envelope only reads it. */
  name_params(&params);
  envelope(&body, "service.status", &params);
  call(path, &body, &reply);
  status_of(&reply, state, sizeof state, &pid, &has_pid);
  /* These states need no stop request, "created" being a service that is not running yet. */
  if (is(state, "created") || is(state, "exited") || is(state, "halted")) {
    printf("%s is already stopped\n", service_name);
  } else {
    envelope(&body, "service.stop", &params);
    call(path, &body, &reply);
    double deadline = now_seconds() + 15;
    for (;;) {
      /* Checked before a poll, not during it, so a call already begun is allowed to finish. */
      if (now_seconds() > deadline)
        fail("%s: stop timeout (%ss)", service_name, "15");
      envelope(&body, "service.status", &params);
      call(path, &body, &reply);
      status_of(&reply, state, sizeof state, &pid, &has_pid);
      /* "created" does not end the wait here, unlike in the check before the stop request. */
      if (is(state, "exited") || is(state, "halted"))
        break;
      if (is(state, "error") || is(state, "failed")) {
        fail("%s: stop failed \xe2\x80\x94 state '%s'", service_name, state);
      }
      pause_between_polls();
    }
    printf("%s stopped\n", service_name);
  }
  printf("%s stopped successfully\n", service_name);
}

/* Unlike the lookup of the manager's socket, this has no /tmp fallback: without KELO_SOCKET_DIR, a
   missing HOME ends the program. The caller frees the result. */
static char* program_socket_dir(void) {
  const char* dir = getenv("KELO_SOCKET_DIR");
  char* owned = NULL;
  if (dir == NULL) {
    const char* home = getenv("HOME");
    if (home == NULL) {
      fputs("HOME must be set\n", stderr);
      exit(1);
    }
    if (asprintf(&owned, "%s/kelo/var/sockets", home) < 0)
      fail("%s%s", "out of memory", "");
    dir = owned;
  }
  char* out = join(dir, "kelo_orv");
  free(owned);
  return out;
}

/* stop_timeout_ms and retry_policy hold ready JSON text that is inserted without quoting. The name
   also serves as the file name of the script. */
struct action {
  const char* name;
  const char* socket_name;
  const char* stop_timeout_ms;
  const char* retry_policy;
};

static void action_params(struct buf* p, const struct action* a, const char* install_dir,
                          const char* socket_dir) {
  char socket_file[32];
  snprintf(socket_file, sizeof socket_file, "%s.sock", a->socket_name);
  /* This one path goes into the request twice, as the health check's socket and under kill_other. */
  char* socket = join(socket_dir, socket_file);
  char* script = join(install_dir, a->name);
  p->len = 0;
  /* The keys stand in alphabetical order at each level; keep that order when adding one, since the
     request bytes are meant to match the program's. */
  puts_(p, "{\"spec\":{\"env\":{\"KELO_LOG\":\"info\"},\"health_checks\":[{\"action\":");
  put_json_string(p, a->name);
  puts_(p,
        ",\"health_check_policy\":{\"interval_ms\":2000,\"retries\":3,\"start_period_ms\":5000,"
        "\"timeout_ms\":5000},\"openrpc_socket\":");
  put_json_string(p, socket);
  puts_(p, "}],\"interpreter\":\"exec\",\"is_process\":true,\"kill_other\":{\"socket\":[");
  put_json_string(p, socket);
  puts_(p, "]},\"name\":");
  put_json_string(p, a->name);
  puts_(p, ",\"retry_policy\":");
  puts_(p, a->retry_policy);
  puts_(p, ",\"script\":");
  put_json_string(p, script);
  puts_(p, ",\"stop_signal\":\"SIGTERM\",\"stop_timeout_ms\":");
  puts_(p, a->stop_timeout_ms);
  puts_(p, "}}");
  free(socket);
  free(script);
}

static void start(const char* path) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0)
    fail("%s%s", strerror(errno), "");
  /* readlink adds no NUL, hence the byte held back in its size. */
  exe[n] = '\0';
  /* Leaves the directory of the executable, where the scripts are expected: /opt/kelo/bin/tool
     becomes /opt/kelo/bin. */
  char* slash = strrchr(exe, '/');
  if (slash != NULL)
    *slash = '\0';
  char* socket_dir = program_socket_dir();

  static const struct action actions[] = {
      {"kelo_orv", "rpc", "10000",
       "{\"backoff\":true,\"delay_ms\":2000,\"max_attempts\":5,\"max_delay_ms\":60000,"
       "\"start_timeout_ms\":30000}"},
      {"kelo_orv_ui", "ui", "5000", "{\"backoff\":true,\"delay_ms\":2000,\"max_attempts\":3}"},
  };
  struct buf params = {0}, body = {0}, reply = {0};
  /* Both actions are registered before the service definition that lists them by name. */
  for (size_t i = 0; i < sizeof actions / sizeof actions[0]; ++i) {
    action_params(&params, &actions[i], exe, socket_dir);
    envelope(&body, "action.set", &params);
    call(path, &body, &reply);
  }
  params.len = 0;
  puts_(&params,
        "{\"config\":{\"context_name\":\"core\",\"service\":{\"actions\":[\"kelo_orv\","
        "\"kelo_orv_ui\"],\"class\":\"user\",\"description\":\"Kelo Orv \xe2\x80\x94 business "
        "data management backend\",\"name\":\"kelo_orv\",\"status\":\"start\"}}}");
  envelope(&body, "service.set", &params);
  call(path, &body, &reply);
  /* The buffer still holds the service definition, so it is refilled here; the restart and all the
     polls then share it. */
  name_params(&params);
  envelope(&body, "service.restart", &params);
  call(path, &body, &reply);

  /* The 30 seconds start only after the restart request has been answered. */
  double deadline = now_seconds() + 30;
  char state[64];
  long pid = 0;
  int has_pid = 0;
  for (;;) {
    if (now_seconds() > deadline)
      fail("%s: startup timeout (%ss)", service_name, "30");
    envelope(&body, "service.status", &params);
    call(path, &body, &reply);
    status_of(&reply, state, sizeof state, &pid, &has_pid);
    /* States other than these and the two failures below, an empty one included, lead to another
       poll. */
    if (is(state, "running") || is(state, "ok"))
      break;
    if (is(state, "error") || is(state, "failed")) {
      fail("%s: startup failed \xe2\x80\x94 state '%s'", service_name, state);
    }
    pause_between_polls();
  }
  if (has_pid) {
    printf("%s started (pid: Some(%ld))\n", service_name, pid);
  } else {
    printf("%s started (pid: None)\n", service_name);
  }
  printf("%s started successfully\n", service_name);
  free(socket_dir);
}

int main(int argc, char** argv) {
  /* A write to a peer that has closed then fails with EPIPE and gets reported, where the signal
     would end the process silently. */
  signal(SIGPIPE, SIG_IGN);
  int do_start = 0, do_stop = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--start") == 0) {
      do_start = 1;
    } else if (strcmp(argv[i], "--stop") == 0) {
      do_stop = 1;
    } else {
      fprintf(stderr, "usage: %s --stop | --start\n", argv[0]);
      return 2;
    }
  }
  if (!do_start && !do_stop) {
    fprintf(stderr, "usage: %s --stop | --start\n", argv[0]);
    return 2;
  }
  char* path = proc_socket_path();
  close(open_connection(path)); /* the probe: opened and closed without a byte */
  /* If both flags are given, only the start sequence runs. */
  if (do_start) {
    start(path);
  } else {
    stop(path);
  }
  free(path);
  return 0;
}
