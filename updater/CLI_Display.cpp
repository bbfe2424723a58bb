#include "CLI_Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Log.h"
#include "PrintableText.h"

namespace {

// What a terminal that does not say its size is taken to be.
const int kDefaultColumns = 80;
// "[", "] (", the percentage and "% ) ": the bar line without its bar.
const int kBarFrame = 11;
const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

// One counter for every display, so that a new display carries on the turn.
uint8_t s_spinnerFrame = 0;

// Whether the terminal line holds a bar or a spinner frame that no line end
// followed yet. It changes only under s_displayWrite, together with what is
// written, so the way out of an interrupted run sees the two agree.
std::atomic<bool> s_lineOpen{false};

// The label of the labelled wait whose line a pipe or file last received;
// empty once the wait ended. Changes under s_displayWrite.
std::string s_phaseShown;

// Held by every write of the display's own to standard output. The way out
// of an interrupted run waits for it only so long (a writer may be stuck in
// a full pipe) and then keeps it, so no frame follows its line end.
std::timed_mutex s_displayWrite;
constexpr auto kExitWaitForWriter = std::chrono::milliseconds(200);

// Holds the display's lock and standard output's for one write and the
// state that goes with it.
class StdoutLock {
 public:
  StdoutLock() {
    s_displayWrite.lock();
    flockfile(stdout);
  }
  ~StdoutLock() {
    funlockfile(stdout);
    s_displayWrite.unlock();
  }
  StdoutLock(const StdoutLock&) = delete;
  StdoutLock& operator=(const StdoutLock&) = delete;
};

bool _stdout_is_terminal() {
  return isatty(fileno(stdout)) == 1;
}

// Read at every drawing: the user may resize the window while a bar runs.
int _columns() {
  struct winsize size {};
  if (ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return kDefaultColumns;
}

// A line drawn wider than the terminal wraps, and the carriage return of the
// next drawing goes back only to the start of its last piece: every redraw
// would leave a line behind. So what is drawn is cut to the width.
void _draw(const std::string& line, int columns) {
  const size_t fit = static_cast<size_t>(columns) + 1;  // the leading carriage return takes no column
  fwrite(line.data(), 1, std::min(line.size(), fit), stdout);
}

void _clear_line_locked() {
  fprintf(stdout, "\r%*s\r", _columns(), " ");
  s_lineOpen = false;
}

void _clear_line() {
  StdoutLock lock;
  _clear_line_locked();
}

// A message written behind a bar or a spinner would follow it on its line,
// leaving the bar on the screen above the message.
void _end_open_line_locked() {
  if (s_lineOpen && _stdout_is_terminal())
    _clear_line_locked();
}

std::string _format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace

CLI_Display::CLI_Display() {
  muted = false;
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool on) {
  if (!_stdout_is_terminal())
    return;
  if (!on)
    _clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!_stdout_is_terminal())
    return;
  // Out-of-range fractions are drawn as the nearest end, so the bar never
  // overflows its brackets.
  if (!(fraction >= 0.0))
    fraction = 0.0;
  if (fraction > 1.0)
    fraction = 1.0;
  const int columns = _columns();
  int width = columns - kBarFrame;
  if (label != nullptr)
    width -= static_cast<int>(strlen(label)) + 4;
  if (width < 1)
    width = 1;
  // The ">" takes the bar's last place when it is full: one more "=" would
  // push the line past the width it was made for.
  const int filled = std::min(static_cast<int>(width * fraction), width - 1);
  const int percent = static_cast<int>(fraction * 100);
  const std::string bar(static_cast<size_t>(filled), '=');
  std::string line;
  if (label != nullptr)
    line = _format("\r (%s) [%s>%*s] (%3d%% ) ", label, bar.c_str(), width - filled - 1, "", percent);
  else
    line = _format("\r[%s>%*s] (%3d%% ) ", bar.c_str(), width - filled - 1, "", percent);
  StdoutLock lock;
  _draw(line, columns);
  s_lineOpen = true;
}

void CLI_Display::update_spinner(bool on, const char* label) {
  if (!_stdout_is_terminal()) {
    // A log gets no frames, but the wait itself is said, once: a log that
    // stops for a minute without a word looks like a run that hangs.
    StdoutLock lock;
    if (!on || label == nullptr) {
      s_phaseShown.clear();
    } else if (s_phaseShown != label) {
      s_phaseShown = label;
      fprintf(stdout, "%s\n", PrintableLines(label).c_str());
    }
    return;
  }
  if (!on) {
    _clear_line();
    return;
  }
  const char* frame = kSpinnerFrames[s_spinnerFrame];
  const int columns = _columns();
  std::string line = label != nullptr ? _format("\r (%s) %s      ", label, frame) : _format("\r %s      ", frame);
  StdoutLock lock;
  _draw(line, columns);
  fputc('\r', stdout);
  s_lineOpen = true;
  s_spinnerFrame = (s_spinnerFrame + 1) & 7;
}

void CLI_Display::info_message(const char* text) {
  // The last guard for text from outside that a caller did not make
  // printable itself: a terminal obeys the controls in what it is given.
  const std::string shown = PrintableLines(text);
  StdoutLock lock;
  _end_open_line_locked();
  fprintf(stdout, "%s\n", shown.c_str());
  s_lineOpen = false;
}

void CLI_Display::error_message(const char* text) {
  const std::string shown = PrintableLines(text);
  // Standard error mostly shares the terminal with standard output.
  StdoutLock lock;
  _end_open_line_locked();
  fprintf(stderr, "%s\n", shown.c_str());
}

void CLI_Display::EndLineForExit() {
  // No stdio lock: a thread blocked writing to a pipe nobody reads holds it
  // for as long as the pipe stays full, and the run must end all the same.
  // The display's own lock is waited for a bounded time and, once had, kept:
  // a frame drawn after the line end would take the prompt's line again.
  // Standard output is unbuffered, so no byte of ours waits in the stream.
  (void)s_displayWrite.try_lock_for(kExitWaitForWriter);
  if (s_lineOpen.exchange(false))
    Log::WriteWithoutWaiting(STDOUT_FILENO, "\n", 1);
}

void CLI_Display::WriteLineBesideDisplay(const char* line, size_t length) {
  const bool held = s_displayWrite.try_lock_for(kExitWaitForWriter);
  if (held && s_lineOpen.exchange(false))
    Log::WriteWithoutWaiting(STDOUT_FILENO, "\n", 1);
  Log::WriteWithoutWaiting(STDERR_FILENO, line, length);
  if (held)
    s_displayWrite.unlock();
}
