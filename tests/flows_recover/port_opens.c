// Preloaded into a program under test: every successful open of the path
// named by JV_PORT_OPENS_OF appends one byte to the file named by
// JV_PORT_OPENS_LOG. The kernel's own watches merge an open into an unread
// one just like it, so two opens in a row would show as one there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void noted(const char* path, int fd) {
  const char* watched = getenv("JV_PORT_OPENS_OF");
  const char* log = getenv("JV_PORT_OPENS_LOG");
  if (fd < 0 || !path || !watched || !log || strcmp(path, watched) != 0)
    return;
  // Straight to the kernel: through open this would count itself.
  const int out = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0)
    return;
  (void)!write(out, "o", 1);
  close(out);
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_AT(name)                                                                   \
  int name(int dir, const char* path, int flags, ...) {                                 \
    static int (*real)(int, const char*, int, ...);                                     \
    if (!real)                                                                          \
      real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name);              \
    va_list args;                                                                       \
    va_start(args, flags);                                                              \
    const mode_t mode = mode_of(flags, args);                                           \
    va_end(args);                                                                       \
    const int fd = real(dir, path, flags, mode);                                        \
    noted(path, fd);                                                                    \
    return fd;                                                                          \
  }

#define OPEN(name)                                                                      \
  int name(const char* path, int flags, ...) {                                          \
    static int (*real)(const char*, int, ...);                                          \
    if (!real)                                                                          \
      real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                   \
    va_list args;                                                                       \
    va_start(args, flags);                                                              \
    const mode_t mode = mode_of(flags, args);                                           \
    va_end(args);                                                                       \
    const int fd = real(path, flags, mode);                                             \
    noted(path, fd);                                                                    \
    return fd;                                                                          \
  }

OPEN(open)
OPEN(open64)
OPEN_AT(openat)
OPEN_AT(openat64)

// What fortified callers reach instead.
int __open_2(const char* path, int flags) {
  static int (*real)(const char*, int);
  if (!real)
    real = (int (*)(const char*, int))dlsym(RTLD_NEXT, "__open_2");
  const int fd = real(path, flags);
  noted(path, fd);
  return fd;
}
