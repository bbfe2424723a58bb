#pragma once
// What the module of a run is left running when the run ends where it is:
// the words after "Ended by SIGINT: " in the one line an interrupted run
// ends with (RunInterrupts.h). The flows that drive a module set it as they
// move it from one state to the next; a run without one ends with the
// signal's name alone.

#include <cstddef>

class RunEndNote {
 public:
  RunEndNote() = default;
  // The run goes on past what the note said: it is cleared.
  ~RunEndNote();
  RunEndNote(const RunEndNote&) = delete;
  RunEndNote& operator=(const RunEndNote&) = delete;

  // Replaces the note ("module 40F5849A is left running its loader; the
  // same command finishes the update"); cut to 255 characters.
  void Set(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Copies the note into buf (empty when there is none) for the way out of
// an interrupted run: takes no stdio lock and waits for a thread setting the
// note a bounded moment only (then it gives the note as empty). size must
// be nonzero. Safe from any thread.
void RunEndNote_CopyForExit(char* buf, size_t size);
