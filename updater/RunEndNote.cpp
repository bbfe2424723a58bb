#include "RunEndNote.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

char s_note[256];
// Held only while the note is copied in or out. The way out waits for it
// so long at most: the thread holding it may have been stopped anywhere.
std::timed_mutex s_noteLock;
constexpr auto kExitWaitForNote = std::chrono::milliseconds(100);

}  // namespace

RunEndNote::~RunEndNote() {
  std::lock_guard<std::timed_mutex> lock(s_noteLock);
  s_note[0] = '\0';
}

void RunEndNote::Set(const char* format, ...) {
  char text[sizeof s_note];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(text, sizeof text, format, args) < 0)
    text[0] = '\0';
  va_end(args);
  std::lock_guard<std::timed_mutex> lock(s_noteLock);
  std::memcpy(s_note, text, sizeof s_note);
}

void RunEndNote_CopyForExit(char* buf, size_t size) {
  buf[0] = '\0';
  if (!s_noteLock.try_lock_for(kExitWaitForNote))
    return;
  std::snprintf(buf, size, "%s", s_note);
  s_noteLock.unlock();
}
