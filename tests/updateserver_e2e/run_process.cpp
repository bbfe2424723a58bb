/*
 * Starts child programs with fork or forkpty and collects what they write. Standard output goes to
 * a pipe or a pseudo-terminal's master side, and standard error goes to a pipe. drainOutputs reads
 * both until they close, and waitExit then reaps the child. Background runs hand the caller a pipe
 * to read. TerminalRun reads on its own thread into seen_, under mutex_, and wakes waiters through
 * changed_; finish joins that thread before reaping. The wrapper functions only build new argument
 * lists, and readFile and noise serve the test data.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

// The pointers point into argv's strings, so the result is valid only while argv lives; execv
// needs the trailing null.
std::vector<char*> cArgs(const std::vector<std::string>& argv)
{
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Reads the child's standard output (0) and error (1) until both are
// closed, handing each piece to sink, and closes them. A pseudo-terminal's
// master side reports EIO once the child has closed it: that ends it too.
void drainOutputs(int outFd, int errFd, const std::function<void(int, const char*, size_t)>& sink)
{
  // A descriptor set to -1 is skipped by poll, so a closed side stops being watched while the
  // other is still drained. A timeout of -1 blocks until something happens.
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count too, so that a closed end still gets a read, whose 0 or error
      // closes it; without them the loop could wait forever.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Only EINTR is retried, on the next poll. EOF, or EIO from a pseudo-terminal, closes that
      // side and lowers open.
      if (n > 0) {
        sink(i, buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// In the child: the pipe's write end becomes descriptor fd.
void moveOnto(int pipeFds[2], int fd)
{
  ::dup2(pipeFds[1], fd);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// In the child: standard input from /dev/null, then the program.
[[noreturn]] void execChild(const std::vector<std::string>& argv)
{
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  auto args = cArgs(argv);
  ::execv(args[0], args.data());
  // Status 127 tells the parent the program could not be started.
  _exit(127);
}

int waitExit(int pid)
{
  int wstatus = 0;
  // waitpid is retried on EINTR. A normal exit gives its status (exit(130) gives 130); death by a
  // signal gives -1.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, bool pty, void (*inChild)(), unsigned short columns)
{
  ProcessResult result;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (::pipe(errPipe) != 0)
    return result;
  int master = -1;
  pid_t pid;
  if (pty) {
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 24;
    // forkpty makes the terminal the child's standard input, output and error. The child then puts
    // standard error on the pipe and input on /dev/null. With columns 0 no window size is set.
    pid = ::forkpty(&master, nullptr, nullptr, columns != 0 ? &size : nullptr);
  } else {
    if (::pipe(outPipe) != 0)
      return result;
    pid = ::fork();
  }
  if (pid < 0)
    return result;
  if (pid == 0) {
    if (!pty)
      moveOnto(outPipe, 1);
    moveOnto(errPipe, 2);
    if (inChild)
      inChild();
    execChild(argv);
  }
  ::close(errPipe[1]);
  int outFd = pty ? master : outPipe[0];
  // The parent's copies of the write ends must be closed, or the pipes never reach end of file and
  // the drain never returns.
  if (!pty)
    ::close(outPipe[1]);

  // Output is drained before waiting, so the child cannot stall on a full pipe while the parent
  // waits for it.
  drainOutputs(outFd, errPipe[0], [&](int which, const char* data, size_t n) {
    (which == 0 ? result.out : result.err).append(data, n);
  });
  result.status = waitExit(pid);
  return result;
}

Background startBackground(const std::vector<std::string>& argv)
{
  Background bg;
  int outPipe[2];
  if (::pipe(outPipe) != 0)
    return bg;
  const pid_t pid = ::fork();
  if (pid < 0)
    return bg;
  if (pid == 0) {
    // Standard error is not redirected: it stays the caller's.
    moveOnto(outPipe, 1);
    execChild(argv);
  }
  ::close(outPipe[1]);
  bg.pid = pid;
  bg.outFd = outPipe[0];
  return bg;
}

std::string readLine(Background& bg)
{
  std::string line;
  char c;
  // One byte at a time, so nothing past the LF is taken from the pipe; it stays for the next call
  // or for finishBackground.
  while (::read(bg.outFd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

int stopBackground(Background& bg)
{
  // A pid of -1 means never started or already stopped.
  if (bg.pid < 0)
    return -1;
  ::kill(bg.pid, SIGTERM);
  const int status = waitExit(bg.pid);
  ::close(bg.outFd);
  bg.pid = -1;
  return status;
}

ProcessResult finishBackground(Background& bg)
{
  ProcessResult result;
  if (bg.pid < 0)
    return result;
  char buf[4096];
  // The loop runs until read returns 0; EINTR retries, and any other error stops reading.
  for (ssize_t n; (n = ::read(bg.outFd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(bg.outFd);
  result.status = waitExit(bg.pid);
  bg.pid = -1;
  return result;
}

TerminalRun::TerminalRun(const std::vector<std::string>& argv, Errors errors)
{
  int errPipe[2];
  if (::pipe(errPipe) != 0)
    return;
  int master = -1;
  char terminal[128] = "";
  // The name of the program's side is kept for hangUp.
  const pid_t pid = ::forkpty(&master, terminal, nullptr, nullptr);
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return;
  }
  if (pid == 0) {
    if (errors == Errors::OnPipe) {
      moveOnto(errPipe, 2);
    } else {
      // The pipe's end is closed at once: standard error stays the terminal.
      ::close(errPipe[0]);
      ::close(errPipe[1]);
    }
    execChild(argv);
  }
  ::close(errPipe[1]);
  pid_ = pid;
  terminal_ = terminal;
  fds_[0] = master;
  fds_[1] = errPipe[0];
  // The thread starts only after fds_ is set, since read uses it.
  reader_ = std::thread(&TerminalRun::read, this);
}

TerminalRun::~TerminalRun()
{
  // finish then joins the reader, which ends as the killed program's outputs close, and reaps it.
  // After an earlier finish, pid_ is -1 and nothing is done again.
  if (pid_ > 0)
    ::kill(pid_, SIGKILL);
  finish();
}

void TerminalRun::read()
{
  drainOutputs(fds_[0], fds_[1], [&](int which, const char* data, size_t n) {
    // Each piece is appended under the lock, and all waiters are woken to check their condition.
    std::lock_guard<std::mutex> lock(mutex_);
    (which == 0 ? seen_.out : seen_.err).append(data, n);
    changed_.notify_all();
  });
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool TerminalRun::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // The search is repeated after the wait, so a run that ended or timed out still returns true if
  // the text came.
  changed_.wait_for(lock, timeout, [&] { return ended_ || seen_.out.find(text) != std::string::npos; });
  return seen_.out.find(text) != std::string::npos;
}

bool TerminalRun::waitForEnd(std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

ProcessResult TerminalRun::finish()
{
  // The reader ends only once both outputs are closed, so after the join seen_ holds everything
  // the program wrote.
  if (reader_.joinable())
    reader_.join();
  ProcessResult result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = seen_;
  }
  if (pid_ > 0) {
    result.status = waitExit(pid_);
    pid_ = -1;
  }
  return result;
}

bool TerminalRun::hangUp()
{
  // The kernel's hangup of the program's side, the one a closed master
  // side also makes; the master stays open, so the reader thread keeps its
  // descriptor and reads what came before to the program's end.
  const int terminal = ::open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0)
    return false;
  const bool done = ::ioctl(terminal, TIOCVHANGUP) == 0;
  // errno is saved around close so that the caller sees the ioctl's error.
  const int saved = errno;
  ::close(terminal);
  errno = saved;
  return done;
}

std::vector<std::string> withHangupIgnored(const std::vector<std::string>& argv)
{
  // An ignored signal stays ignored across exec.
  std::vector<std::string> wrapped{"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
  // With sh -c, the first word after the script becomes $0 and the rest become $@. The exec
  // therefore runs argv as given.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> withPreload(const std::string& library, const std::vector<std::string>& argv)
{
  // An existing setting is kept. ASAN_OPTIONS=detect_leaks=0 becomes
  // detect_leaks=0:verify_asan_link_order=0.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> wrapped{"/usr/bin/env", "LD_PRELOAD=" + library,
                                   std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                       "verify_asan_link_order=0"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

ReaderGoneRun runIntoReaderThatLeaves(const std::vector<std::string>& argv, const std::string& until,
                                      std::chrono::milliseconds bound)
{
  ReaderGoneRun run;
  std::vector<char*> args = cArgs(argv);
  int fds[2];
  // O_CLOEXEC closes the original pipe ends at exec. The dup2 copies on 1 and 2 do not carry the
  // flag, so only they survive.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return run;
  const pid_t pid = ::fork();
  if (pid < 0)
    return run;
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(fds[1]);
  const auto end = std::chrono::steady_clock::now() + bound;
  // The time left is clamped at 0, and one bound covers both the reading and the wait for the
  // exit.
  const auto msLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<int>(left.count() > 0 ? left.count() : 0);
  };
  // Reading stops once until is seen, at EOF, on a read error, or when time runs out.
  while (!until.empty() && run.seen.find(until) == std::string::npos) {
    struct pollfd ready = {fds[0], POLLIN, 0};
    if (::poll(&ready, 1, msLeft()) <= 0)
      break;
    char buf[512];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0)
      break;
    run.seen.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Once the read end is closed, the program's next write meets a pipe with no reader. The pidfd
  // turns readable when the program exits; if that does not happen within the time left, it is
  // killed.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct pollfd exited = {pidFd, POLLIN, 0};
  if (pidFd < 0 || ::poll(&exited, 1, msLeft()) != 1)
    ::kill(pid, SIGKILL);
  if (pidFd >= 0)
    ::close(pidFd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Unlike waitExit, a signal death is reported too: SIGPIPE, signal 13, gives 141.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
  return run;
}

std::string readFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this a variable rather than a function declaration. A file that
  // cannot be opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) {
    // Each byte takes bits 16 to 23 of a running linear congruential state, so a given seed always
    // gives the same bytes.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}
