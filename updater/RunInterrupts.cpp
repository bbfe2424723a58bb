#include "RunInterrupts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "CLI_Display.h"
#include "Log.h"
#include "RunEndNote.h"
#include "RunTempFiles.h"

namespace {

// The signals that end a run this way: the user's interrupt, a stop asked
// by another process, and the hangup of the terminal the run belongs to (a
// closed window, a dropped ssh session). A run started with SIGHUP ignored
// (nohup) is one meant to outlive its terminal: SIGHUP stays ignored, as a
// blocked signal is queued even when ignored and the taking thread would
// end the run all the same.
sigset_t _run_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN)
    sigaddset(&set, SIGHUP);
  return set;
}

const char* _signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

// Said whatever -X enabled: a run that stops without a word leaves the user
// guessing whether the module was touched and what to do next.
void _say_how_it_ended(int signal) {
  char note[256];
  RunEndNote_CopyForExit(note, sizeof note);
  char line[320];
  const int n = note[0] != '\0' ? std::snprintf(line, sizeof line, "Ended by %s: %s.\n", _signal_name(signal), note)
                                : std::snprintf(line, sizeof line, "Ended by %s.\n", _signal_name(signal));
  if (n > 0)
    Log::WriteWithoutWaiting(STDERR_FILENO, line,
                             static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

[[noreturn]] void _end_run(int signal) {
  CLI_Display::EndLineForExit();
  _say_how_it_ended(signal);
  const size_t removed = RunTempFiles::RemoveAllForExit();
  Log::logAtExit(DEBUG_APP, "Ended by signal %d; removed %zu temporary files of this run.\n", signal, removed);
  // No destructor or atexit handler runs: the other threads may be anywhere.
  // The exit system call itself, not _exit: a runtime that wraps _exit (a
  // sanitizer's) flushes the stdio streams first, and so waits for the lock
  // a thread stuck in a full pipe holds.
  ::syscall(SYS_exit_group, 128 + signal);
  _exit(128 + signal);  // not reached
}

// The Deferred scopes open, what the outermost finishes, and the signal
// taken while one is open (0: none). A signal is carried out under the
// lock, so no scope opens between the look and the end.
std::mutex s_deferLock;
unsigned s_deferring = 0;
const char* s_finishing = "";
int s_deferred = 0;

// Ends the run at once, or after the open scopes when there are any.
void _take(int signal) {
  std::lock_guard<std::mutex> lock(s_deferLock);
  if (s_deferring == 0)
    _end_run(signal);
  if (s_deferred != 0)
    return;
  s_deferred = signal;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%s: %s\n", _signal_name(signal), s_finishing);
  if (n > 0)
    CLI_Display::WriteLineBesideDisplay(
        line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Ends the run when a signal waits on the descriptor; returns when none does.
void _end_run_if_taken(int signalFd) {
  signalfd_siginfo info;
  if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    _take(static_cast<int>(info.ssi_signo));
}

}  // namespace

RunInterrupts::RunInterrupts() {
  const sigset_t signals = _run_signals();
  blocked_ = pthread_sigmask(SIG_BLOCK, &signals, &previous_) == 0;
  if (blocked_)
    signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ >= 0)
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ >= 0) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    try {
      taker_ = std::thread(&RunInterrupts::take, this, &started);
      running.wait();
      return;
    } catch (const std::system_error&) {
    }
    ::close(stopFd_);
    stopFd_ = -1;
  }
  // Nothing can take them: the signals keep their usual effect.
  if (signalFd_ >= 0)
    ::close(signalFd_);
  signalFd_ = -1;
  if (blocked_)
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  blocked_ = false;
}

RunInterrupts::~RunInterrupts() {
  if (taker_.joinable()) {
    const uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    taker_.join();
  }
  // One that came while the thread was stopping is still pending here.
  if (signalFd_ >= 0) {
    _end_run_if_taken(signalFd_);
    ::close(signalFd_);
  }
  if (stopFd_ >= 0)
    ::close(stopFd_);
  if (blocked_)
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void RunInterrupts::take(std::promise<void>* started) {
  started->set_value();
  struct pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;  // the destructor still takes a pending signal
    }
    // A signal wins over the stop: a run interrupted while it ends is
    // still an interrupted run.
    if (fds[0].revents & POLLIN)
      _end_run_if_taken(signalFd_);
    if (fds[1].revents & POLLIN)
      return;
  }
}

RunInterrupts::Deferred::Deferred(const char* finishing) {
  std::lock_guard<std::mutex> lock(s_deferLock);
  if (s_deferring++ == 0)
    s_finishing = finishing;
}

RunInterrupts::Deferred::~Deferred() {
  std::lock_guard<std::mutex> lock(s_deferLock);
  if (--s_deferring == 0 && s_deferred != 0)
    _end_run(s_deferred);
}
