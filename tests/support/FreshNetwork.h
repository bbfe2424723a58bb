#pragma once
// The calling thread in a network namespace of its own for as long as the
// object lives: nothing in it but a loopback interface that is down, so no
// interface has an address to send from, and every fixed port is free
// whatever else the machine runs. Sockets and threads made meanwhile belong
// to it; the thread goes back to its own namespace when the object goes.
// Needs root. Header only, so that tests of the installed headers may use
// it too.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace jvtest {

class FreshNetwork {
 public:
  FreshNetwork() {
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_home < 0) {
      m_why = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    } else if (::unshare(CLONE_NEWNET) != 0) {
      m_why = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
      ::close(m_home);
      m_home = -1;
    }
  }
  ~FreshNetwork() {
    if (m_home < 0)
      return;
    // A thread left in the fresh namespace would run every later test there.
    if (::setns(m_home, CLONE_NEWNET) != 0)
      std::abort();
    ::close(m_home);
  }
  FreshNetwork(const FreshNetwork&) = delete;
  FreshNetwork& operator=(const FreshNetwork&) = delete;

  // Empty when the thread is in its fresh namespace; else why not.
  const std::string& unavailable() const { return m_why; }

 private:
  int m_home = -1;
  std::string m_why;
};

}  // namespace jvtest
