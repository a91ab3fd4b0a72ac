// Downloads one path over HTTP/1.1 from 127.0.0.1, a fresh connection per
// download, the body taken off the socket with MSG_TRUNC: the kernel drops
// it without copying it out. On loopback a reader that copies (curl, or a
// plain read loop) is itself the bottleneck of a large download; this one
// stays well below a core, so the rate is the server's.
//   cc -O2 -o fetch fetch.c
//   ./fetch PORT PATH SECONDS
// Prints one line per download: "bytes seconds", then the reader's own CPU
// seconds (user+system) and wall seconds: "cpu CPU WALL".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBuf = 1 << 20 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "fetch: %s: %s\n", what, errno ? strerror(errno) : "bad response");
  exit(1);
}

// One download: the body's size in bytes (as the kernel counted it). The
// head must come whole within the first 64 KiB and carry a Content-Length.
static long long download(int port, const char* path, char* buf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(0x7f000001)};
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  char req[512];
  int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n", path, port);
  if (write(fd, req, n) != n) die("write");
  size_t have = 0;
  char* end = NULL;
  while (!end) {
    ssize_t r = read(fd, buf + have, 65536 - have);
    if (r <= 0) die("read head");
    have += r;
    buf[have] = 0;
    end = strstr(buf, "\r\n\r\n");
    if (!end && have >= 65536) die("head too large");
  }
  errno = 0;
  if (strncmp(buf, "HTTP/1.1 200", 12) != 0) die("status");
  long long want = -1;
  for (char* line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n"))
    if (strncasecmp(line + 2, "content-length:", 15) == 0) want = atoll(line + 17);
  if (want < 0) die("no Content-Length");
  long long got = (long long)(have - (end + 4 - buf));
  while (got < want) {
    ssize_t r = recv(fd, buf, kBuf, MSG_TRUNC);
    if (r <= 0) die("read body");
    got += r;
  }
  close(fd);
  return got;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fetch PORT PATH SECONDS\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const double seconds = atof(argv[3]);
  char* buf = malloc(kBuf + 1);
  if (!buf) die("malloc");
  const double start = now();
  do {
    const double t0 = now();
    const long long got = download(port, argv[2], buf);
    printf("%lld %.6f\n", got, now() - t0);
    fflush(stdout);
  } while (now() - start < seconds);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("cpu %.6f %.6f\n", ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
         now() - start);
  return 0;
}
