#pragma once
// Runs a program with arguments and collects what it writes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ProcessResult {
  int status = -1; // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program path) to its end, with standard input
// closed; when `pty` is set its standard output is a pseudo-terminal (whose
// text lands in `out`) of `columns` columns (0: a size the terminal does not
// say). `inChild`, when given, runs in the child just before the program
// (async-signal-safe calls only: the parent may have threads); it may end
// the child with _exit.
ProcessResult runProcess(const std::vector<std::string>& argv, bool pty = false, void (*inChild)() = nullptr,
                         unsigned short columns = 0);

// A program left running: started with its standard output on a pipe.
struct Background {
  int pid = -1;
  int outFd = -1;
};
Background startBackground(const std::vector<std::string>& argv);
// Reads one line of the program's output (without its LF); empty at EOF.
std::string readLine(Background& bg);
// SIGTERM, then waits; the exit status.
int stopBackground(Background& bg);
// Reads the program's output to its end and waits for it to exit; its
// status and output (`err` stays empty: its standard error is the caller's).
ProcessResult finishBackground(Background& bg);

// A program left running with its standard output on a pseudo-terminal
// (standard error on a pipe, standard input closed), read on a thread of
// the object's own so that a test can wait for what it shows, then act.
// The terminal is the program's controlling terminal, and the program the
// leader of its session, as a login shell's is.
class TerminalRun {
public:
  // Where the program's standard error goes: a pipe (`err` of the result),
  // or the terminal, as in a shell's window.
  enum class Errors { OnPipe, OnTerminal };
  explicit TerminalRun(const std::vector<std::string>& argv, Errors errors = Errors::OnPipe);
  // Kills and reaps a program still running.
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  int pid() const { return pid_; }
  // Waits until the terminal has shown `text`; false when the program ended
  // or the time ran out first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until the program has closed its outputs (it ended); false when
  // the time ran out first.
  bool waitForEnd(std::chrono::milliseconds timeout);
  // Waits for the end: its status and everything it wrote.
  ProcessResult finish();
  // Hangs the terminal up, as a closed window or a dropped ssh session does:
  // the program, its session's leader, gets SIGHUP (and SIGCONT), and its
  // writes to the terminal fail from then on. What it wrote before stays to
  // be read. False (errno set) when the hangup could not be made.
  bool hangUp();

private:
  void read();

  int pid_ = -1;
  std::string terminal_; // the program's side of the terminal
  int fds_[2] = {-1, -1}; // the terminal's master side, the error pipe
  std::mutex mutex_;
  std::condition_variable changed_;
  ProcessResult seen_;  // guarded by mutex_
  bool ended_ = false;  // both sides at their end; guarded by mutex_
  std::thread reader_;
};

// `argv` started with SIGHUP ignored, as nohup starts a program (but with
// its output left where it goes).
std::vector<std::string> withHangupIgnored(const std::vector<std::string>& argv);

// `argv` started with `library` preloaded (a shim that changes or counts
// some calls). argv may begin with NAME=VALUE words for its environment.
// Under AddressSanitizer the sanitizer's runtime then no longer comes first,
// which it would refuse: that check is turned off for the run.
std::vector<std::string> withPreload(const std::string& library, const std::vector<std::string>& argv);

// A run whose output's reader went away before the end (ReaderLeaves).
struct ReaderGoneRun {
  int status = -1;   // the exit status; 128 + the signal, when one ended it
  std::string seen;  // what the reader read before it went
};
// Runs `argv` as "PROGRAM 2>&1 | grep -m1 UNTIL" does: both outputs into one
// pipe, whose reader goes away once it has read `until` (at once when
// empty); then waits for the end. SIGPIPE starts at its default, as a shell
// starts a pipeline. `bound` only catches a hang (the program is killed).
ReaderGoneRun runIntoReaderThatLeaves(const std::vector<std::string>& argv, const std::string& until,
                                      std::chrono::milliseconds bound);

// The whole file, empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Firmware-like bytes: a BIRD body must not inflate to more than 8 times its
// compressed size, so test images cannot be one repeated byte.
std::vector<uint8_t> noise(size_t n, uint32_t seed);
