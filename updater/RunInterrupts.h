#pragma once
// How the updater program ends on SIGINT, SIGTERM or SIGHUP (the terminal
// hung up: a closed window, a dropped ssh session): at once, wherever the
// run is (a download inside libcurl, an update waiting for its module), and
// cleanly: the terminal line a progress bar or spinner was left on is ended,
// one line on standard error says which signal ended the run and what the
// module is left running (RunEndNote.h), the temporaries this run made in
// the store are removed (RunTempFiles.h), and the exit status is 128 plus
// the signal (130, 143, 129). A module left in its loader by an interrupted
// update is found there by the next run. A run started with SIGHUP ignored
// (nohup) keeps it ignored. SIGQUIT keeps its default action: the user's way
// to stop a run at once.
//
// The signals are blocked in every thread and taken by a thread of this
// object's own, so no signal handler ever runs inside a library call and no
// wait anywhere needs to watch for them.
//
// A step that must not be cut where it stands holds them off for its
// duration (Deferred): a write to an LPC chip's RAM, stopped between its
// data lines, leaves the chip where no later run can find it.

#include <signal.h>

#include <future>
#include <thread>

class RunInterrupts {
 public:
  // Blocks the signals for the calling thread and every thread it starts
  // later: construct it first thing in main, before any thread exists.
  // Returns once the taking thread runs.
  RunInterrupts();
  // Stops the taking thread. A signal that arrived before still ends the
  // run the same way, from here; after this the signals act as before.
  ~RunInterrupts();

  RunInterrupts(const RunInterrupts&) = delete;
  RunInterrupts& operator=(const RunInterrupts&) = delete;

  // For a scope that ends by itself within bounds of its own: a signal that
  // comes meanwhile is said at once on one line ("SIGINT: " and the text
  // given) and ends the run, as it would have, when the outermost such
  // scope ends. Scopes may nest; use them on one thread. Without a
  // RunInterrupts the signals act as before and a scope changes nothing.
  class Deferred {
   public:
    // finishing: what the run does before it ends ("finishing the write to
    // the chip's RAM first"); must outlive the scope.
    explicit Deferred(const char* finishing);
    ~Deferred();
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
  };

 private:
  void take(std::promise<void>* started);

  int signalFd_ = -1;
  int stopFd_ = -1;
  bool blocked_ = false;
  sigset_t previous_{};
  std::thread taker_;
};
