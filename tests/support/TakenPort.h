#pragma once
// A UDP port of every local address held by a socket bound without address
// reuse, as another program's that knows nothing of sharing it: while it
// lives, no other socket can bind the port, with reuse or without. Header
// only, so that tests of the installed headers may use it too.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace jvtest {

class TakenPort {
 public:
  explicit TakenPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return;
    error_ = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  // 0 while the port is held; else the errno that kept it from being taken.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace jvtest
