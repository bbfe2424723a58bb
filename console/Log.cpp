#include "Log.h"

#include "PrintableText.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

namespace {

enum class Writer { Stream, AtExit };

void _emit(Writer writer, uint32_t package, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
void _emit(Writer writer, uint32_t package, const char* format, va_list args) {
  if (package != 0 && (package & Log::package_bitmask) == 0)
    return;
  if (Log::fh == nullptr)
    return;
  char buf[2048];
  const size_t len = Log::FormatV(buf, sizeof buf, format, args);
  // Lines carry what modules, servers and files said; the stream is
  // usually a terminal.
  const std::string shown = PrintableLines(std::string_view(buf, len));
  if (writer == Writer::Stream)
    fwrite(shown.data(), 1, shown.size(), Log::fh);
  else  // fileno_unlocked: fileno may take the stream's lock
    Log::WriteWithoutWaiting(fileno_unlocked(Log::fh), shown.data(), shown.size());
}

}  // namespace

void Log::log(uint32_t package, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _emit(Writer::Stream, package, format, args);
  va_end(args);
}

void Log::logAtExit(uint32_t package, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _emit(Writer::AtExit, package, format, args);
  va_end(args);
}

void Log::WriteWithoutWaiting(int fd, const char* text, size_t length) {
  while (length > 0) {
    // Writable now means a pipe or terminal has room for at least a little;
    // write no more than an atomic pipe write, which that room takes whole.
    struct pollfd ready = {fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
      return;
    const ssize_t n = ::write(fd, text, length < PIPE_BUF ? length : PIPE_BUF);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

size_t Log::FormatV(char* buf, size_t size, const char* format, va_list args) {
  int n = vsnprintf(buf, size, format, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void Log::SetOutput(FILE* stream) {
  fh = stream;
}

void Log::ActivatePackage(uint32_t bits) {
  package_bitmask |= bits;
}

void Log::DeactivatePackage(uint32_t bits) {
  package_bitmask &= ~bits;
}
