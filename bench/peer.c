/* A prompt stand-in for the process manager, used only by the benchmarks.
 *
 * It answers every POST /rpc at once with a fixed JSON-RPC reply chosen by
 * the method and by its mode, so that what a benchmark measures is the client
 * and never this program: an epoll loop per thread, connection slots and their
 * buffers reused, no logging, no allocation per request.
 *
 *   kelo_bench_peer [-t THREADS] [-r RECORD_FILE] SOCKET_PATH stop|start
 *
 * Mode "stop": service.status reports {"state":"exited"}.
 * Mode "start": service.status reports {"state":"running","pid":4242}.
 * Every other method of the client's five succeeds.
 *
 * The socket appears at SOCKET_PATH only once it listens (it is bound under a
 * temporary name and renamed), so a caller can wait for the file to exist.
 * With -r, every connection's request bytes are appended to RECORD_FILE, and
 * a connection that closes without a byte is written as a probe line; this is
 * for checking that two clients do the same wire work, never while timing. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

enum { initial_slots = 512, initial_buffer = 16384, events_per_wait = 256, reply_capacity = 1024 };

struct conn {
  int fd;
  int saw_bytes;
  char* in;
  size_t in_len;
  size_t in_cap;
  char out[reply_capacity * 4];
  size_t out_len;
  size_t out_sent;
  struct conn* next_free;
};

struct worker {
  int epoll_fd;
  struct conn* free_list;
};

static int listen_fd = -1;
static int record_fd = -1;
static int mode_start = 0;

static void die(const char* what) {
  perror(what);
  exit(1);
}

static struct conn* slot_take(struct worker* w) {
  struct conn* c = w->free_list;
  if (c != NULL) {
    w->free_list = c->next_free;
    return c;
  }
  c = calloc(1, sizeof *c);
  if (c == NULL)
    die("calloc");
  c->in = malloc(initial_buffer);
  if (c->in == NULL)
    die("malloc");
  c->in_cap = initial_buffer;
  return c;
}

static void slot_release(struct worker* w, struct conn* c) {
  if (record_fd >= 0 && !c->saw_bytes) {
    static const char probe[] = "=== probe\n";
    if (write(record_fd, probe, sizeof probe - 1) < 0)
      die("write record");
  }
  close(c->fd);
  c->fd = -1;
  c->in_len = 0;
  c->out_len = 0;
  c->out_sent = 0;
  c->saw_bytes = 0;
  c->next_free = w->free_list;
  w->free_list = c;
}

static const char* find_header(const char* head, size_t head_len, const char* name) {
  size_t name_len = strlen(name);
  const char* line = memchr(head, '\n', head_len);
  const char* end = head + head_len;
  while (line != NULL && line + 1 < end) {
    ++line;
    if ((size_t)(end - line) > name_len && strncasecmp(line, name, name_len) == 0 &&
        line[name_len] == ':') {
      return line + name_len + 1;
    }
    line = memchr(line, '\n', (size_t)(end - line));
  }
  return NULL;
}

/* The method's reply "result" for the current mode; NULL for an unknown method. */
static const char* result_for(const char* method, size_t len) {
#define IS(name) (len == sizeof(name) - 1 && memcmp(method, name, len) == 0)
  if (IS("service.status")) {
    return mode_start ? "{\"name\":\"kelo_orv\",\"pid\":4242,\"state\":\"running\"}"
                      : "{\"name\":\"kelo_orv\",\"state\":\"exited\"}";
  }
  if (IS("action.set") || IS("service.set"))
    return "{\"ok\":true}";
  if (IS("service.restart"))
    return "{\"job_id\":1,\"ok\":true}";
  if (IS("service.stop"))
    return "{\"cancelled\":0,\"ok\":true}";
  return NULL;
#undef IS
}

static const char* find_last(const char* hay, size_t hay_len, const char* needle) {
  size_t n = strlen(needle);
  if (hay_len < n)
    return NULL;
  for (const char* p = hay + hay_len - n;; --p) {
    if (memcmp(p, needle, n) == 0)
      return p;
    if (p == hay)
      return NULL;
  }
}

/* Appends the reply to one request to c->out. */
static void answer(struct conn* c, const char* head, size_t head_len, const char* body,
                   size_t body_len) {
  char payload[reply_capacity];
  int payload_len;
  const char* status = "200 OK";
  static const char rpc_target[] = "POST /rpc ";
  if (head_len < sizeof rpc_target - 1 || memcmp(head, rpc_target, sizeof rpc_target - 1) != 0) {
    status = "404 Not Found";
    payload_len = snprintf(payload, sizeof payload, "not found");
  } else {
    const char* method = memmem(body, body_len, "\"method\":\"", 10);
    const char* method_end = NULL;
    if (method != NULL) {
      method += 10;
      method_end = memchr(method, '"', (size_t)(body + body_len - method));
    }
    const char* id = find_last(body, body_len, "\"id\":");
    size_t id_len = 0;
    if (id != NULL) {
      id += 5;
      while (id + id_len < body + body_len && id[id_len] >= '0' && id[id_len] <= '9')
        ++id_len;
    }
    if (id_len == 0) {
      id = "null";
      id_len = 4;
    }
    const char* result =
        method_end != NULL ? result_for(method, (size_t)(method_end - method)) : NULL;
    if (result != NULL) {
      payload_len =
          snprintf(payload, sizeof payload, "{\"jsonrpc\":\"2.0\",\"result\":%s,\"id\":%.*s}",
                   result, (int)id_len, id);
    } else {
      payload_len = snprintf(payload, sizeof payload,
                             "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":"
                             "\"Method not found\"},\"id\":%.*s}",
                             (int)id_len, id);
    }
  }
  size_t room = sizeof c->out - c->out_len;
  int n = snprintf(c->out + c->out_len, room,
                   "HTTP/1.1 %s\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s",
                   status, payload_len, payload);
  if (n < 0 || (size_t)n >= room) {
    fprintf(stderr, "kelo_bench_peer: reply buffer overflow\n");
    exit(1);
  }
  c->out_len += (size_t)n;
}

/* Answers every complete request in the input buffer; returns 0 on a framing error. */
static int serve_buffer(struct conn* c) {
  size_t used = 0;
  /* A client that pipelines more than the reply buffer holds is answered in
     rounds: the rest stays buffered until the replies so far are written. */
  while (sizeof c->out - c->out_len >= reply_capacity + 128) {
    const char* start = c->in + used;
    size_t avail = c->in_len - used;
    const char* blank = memmem(start, avail, "\r\n\r\n", 4);
    if (blank == NULL)
      break;
    size_t head_len = (size_t)(blank - start) + 4;
    size_t body_len = 0;
    const char* cl = find_header(start, head_len, "content-length");
    if (cl != NULL) {
      char* endp;
      unsigned long v = strtoul(cl, &endp, 10);
      if (endp == cl)
        return 0;
      body_len = v;
    }
    if (avail - head_len < body_len)
      break;
    if (record_fd >= 0) {
      static const char mark[] = "=== request\n";
      struct iovec iov[3] = {
          {(void*)mark, sizeof mark - 1}, {(void*)start, head_len + body_len}, {(void*)"\n", 1}};
      if (writev(record_fd, iov, 3) < 0)
        die("write record");
    }
    answer(c, start, head_len, start + head_len, body_len);
    used += head_len + body_len;
  }
  if (used > 0) {
    memmove(c->in, c->in + used, c->in_len - used);
    c->in_len -= used;
  }
  return 1;
}

/* Writes what is pending; returns 0 when the connection is broken. */
static int flush_out(struct worker* w, struct conn* c) {
  while (c->out_sent < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_sent, c->out_len - c->out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c->out_sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.ptr = c};
      if (epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) < 0)
        die("epoll_ctl");
      return 1;
    }
    return 0;
  }
  c->out_len = 0;
  c->out_sent = 0;
  return 1;
}

static void on_readable(struct worker* w, struct conn* c) {
  for (;;) {
    if (c->in_len == c->in_cap) {
      char* bigger = realloc(c->in, c->in_cap * 2);
      if (bigger == NULL)
        die("realloc");
      c->in = bigger;
      c->in_cap *= 2;
    }
    ssize_t n = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
    if (n > 0) {
      c->saw_bytes = 1;
      c->in_len += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    /* End of stream or error: answer what is complete, then close. */
    if (serve_buffer(c))
      flush_out(w, c);
    slot_release(w, c);
    return;
  }
  if (!serve_buffer(c) || !flush_out(w, c))
    slot_release(w, c);
}

static void on_writable(struct worker* w, struct conn* c) {
  if (!flush_out(w, c)) {
    slot_release(w, c);
    return;
  }
  if (c->out_len == 0) {
    if (!serve_buffer(c) || !flush_out(w, c)) {
      slot_release(w, c);
      return;
    }
    if (c->out_len != 0)
      return;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(w->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) < 0)
      die("epoll_ctl");
  }
}

static void on_acceptable(struct worker* w) {
  for (;;) {
    int fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      if (errno == EMFILE || errno == ENFILE)
        return;
      die("accept4");
    }
    struct conn* c = slot_take(w);
    c->fd = fd;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0)
      die("epoll_ctl");
  }
}

static void* run_worker(void* arg) {
  struct worker* w = arg;
  struct epoll_event events[events_per_wait];
  for (;;) {
    int n = epoll_wait(w->epoll_fd, events, events_per_wait, -1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        on_acceptable(w);
      } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        on_readable(w, c);
      } else if (events[i].events & EPOLLOUT) {
        on_writable(w, c);
      }
    }
  }
  return NULL;
}

static void start_worker(struct worker* w, int exclusive) {
  w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (w->epoll_fd < 0)
    die("epoll_create1");
  w->free_list = NULL;
  for (int i = 0; i < initial_slots; ++i) {
    struct conn* c = slot_take(w);
    c->next_free = w->free_list;
    w->free_list = c;
  }
  struct epoll_event ev = {.events = EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u), .data.ptr = NULL};
  if (epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) < 0)
    die("epoll_ctl listen");
}

static void usage(void) {
  fprintf(stderr, "usage: kelo_bench_peer [-t THREADS] [-r RECORD_FILE] SOCKET_PATH stop|start\n");
  exit(2);
}

int main(int argc, char** argv) {
  int threads = 1;
  const char* record_path = NULL;
  int opt;
  while ((opt = getopt(argc, argv, "t:r:")) != -1) {
    if (opt == 't') {
      threads = atoi(optarg);
      if (threads < 1)
        usage();
    } else if (opt == 'r') {
      record_path = optarg;
    } else {
      usage();
    }
  }
  if (argc - optind != 2)
    usage();
  const char* path = argv[optind];
  const char* mode = argv[optind + 1];
  if (strcmp(mode, "start") == 0) {
    mode_start = 1;
  } else if (strcmp(mode, "stop") != 0) {
    usage();
  }
  signal(SIGPIPE, SIG_IGN);
  if (record_path != NULL) {
    record_fd = open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd < 0)
      die(record_path);
  }

  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  char temp_path[sizeof addr.sun_path];
  int len = snprintf(temp_path, sizeof temp_path, "%s.%d", path, (int)getpid());
  if (len < 0 || (size_t)len >= sizeof temp_path) {
    fprintf(stderr, "kelo_bench_peer: socket path too long: %s\n", path);
    return 1;
  }
  memcpy(addr.sun_path, temp_path, (size_t)len + 1);
  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0)
    die("socket");
  unlink(temp_path);
  if (bind(listen_fd, (struct sockaddr*)&addr, sizeof addr) < 0)
    die("bind");
  if (listen(listen_fd, SOMAXCONN) < 0)
    die("listen");
  if (rename(temp_path, path) < 0)
    die("rename");

  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  if (workers == NULL)
    die("calloc");
  for (int i = 0; i < threads; ++i)
    start_worker(&workers[i], threads > 1);
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, run_worker, &workers[i]) != 0)
      die("pthread_create");
  }
  run_worker(&workers[0]);
  return 0;
}
