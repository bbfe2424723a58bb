/*
 * Formats a message and routes it by level; while muted, the first error's text is kept for
 * first_muted_error instead of being shown.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>

#include "Log.h"

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted && (level != LEVEL_ERROR || !firstMutedError.empty()))
    return;
  char buf[2048];
  va_list args;
  va_start(args, format);
  Log::FormatV(buf, sizeof buf, format, args);
  va_end(args);
  if (muted) {
    firstMutedError = buf;
    return;
  }
  if (level == LEVEL_ERROR)
    error_message(buf);
  else
    info_message(buf);
}
