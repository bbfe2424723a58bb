// port_holder PORT [NAME]: a process that is no updater keeping a serial
// port every way it is let: an exclusive lock on the port (as serial
// terminal programs take), and, when NAME is given, the abstract Unix name
// NAME (no leading NUL given), bound and listening, as any local user may
// bind any free name. Prints "ready PID lock=WHAT name=WHAT" once it has
// tried both (WHAT: "kept", or why not), then waits to be ended.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: port_holder PORT [NAME]\n");
    return 2;
  }
  std::string lock = "kept";
  const int port = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (port < 0 || ::flock(port, LOCK_EX | LOCK_NB) != 0)
    lock = std::strerror(errno);

  std::string name = "none";
  if (argc == 3) {
    const std::string wanted = argv[2];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (wanted.size() + 1 > sizeof address.sun_path)
      return 2;
    std::memcpy(address.sun_path + 1, wanted.data(), wanted.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + wanted.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    name = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0
               ? "kept"
               : std::strerror(errno);
  }
  std::printf("ready %d lock=%s name=%s\n", static_cast<int>(::getpid()), lock.c_str(), name.c_str());
  std::fflush(stdout);
  for (;;)
    ::pause();
}
