// Preloaded into a program under test: the wall clock steps back an hour
// the moment the program first connects to an IPv4 address (as a time
// daemon might set it mid-run); the steady clock goes on untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

static atomic_int s_stepped;
static const time_t kStepSeconds = 3600;

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real)
    real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  if (address && address->sa_family == AF_INET)
    atomic_store(&s_stepped, 1);
  return real(fd, address, length);
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  static int (*real)(struct timeval*, void*);
  if (!real)
    real = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
  const int result = real(tv, tz);
  if (result == 0 && atomic_load(&s_stepped))
    tv->tv_sec -= kStepSeconds;
  return result;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real)
    real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int result = real(clock, ts);
  if (result == 0 && clock == CLOCK_REALTIME && atomic_load(&s_stepped))
    ts->tv_sec -= kStepSeconds;
  return result;
}
