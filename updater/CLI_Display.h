#pragma once
// Console display: information on standard output, errors on standard error,
// and the progress bar and spinner only when standard output is a terminal
// (a pipe or a file never receives carriage returns or clearing blanks; a
// labelled spinner's label goes there once per wait, as a line of its own).

#include <cstddef>

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered, so that partial
  // lines beginning with a carriage return appear at once.
  CLI_Display();

  void display_progress(bool on) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  // For a run that ends at once (an interrupt): ends the terminal line when
  // a bar or spinner was left on it, so the shell's prompt starts on a line
  // of its own; no frame of the display follows it. Takes no stdio lock and
  // never waits for the reader of standard output (for a display write in
  // progress, at most a fraction of a second). Safe from any thread.
  static void EndLineForExit();
  // One line (with its line end) on standard error from any thread while the
  // run goes on: the terminal line a bar or spinner holds is ended first, so
  // the line stands on its own and the next frame is drawn below it. Takes no
  // stdio lock and waits for a display write in progress a bounded moment.
  static void WriteLineBesideDisplay(const char* line, size_t length);
};
