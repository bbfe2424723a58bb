// claim_stranger NAME MODE: a process that is no updater keeping the
// abstract Unix name NAME (no leading NUL given) until it is ended:
//   listen  bound and listening, as a run keeps a claim
//   bind    bound, not listening: it takes no questions
//   full    listening with its queue filled by its own connections
//   orphan  listening, then handed to a child; the process that listened
//           exits, so the name's listener is a process that is gone
// Prints "ready LISTENER HOLDER" (the process that listened, the one that
// keeps the name) once the name is kept, then waits to be ended.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: claim_stranger NAME listen|bind|full|orphan\n");
    return 2;
  }
  const std::string name = argv[1];
  const std::string mode = argv[2];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* at = reinterpret_cast<const sockaddr*>(&address);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, at, length) != 0) {
    std::perror("claim_stranger: bind");
    return 1;
  }
  if (mode != "bind" && ::listen(fd, mode == "full" ? 0 : 16) != 0) {
    std::perror("claim_stranger: listen");
    return 1;
  }
  if (mode == "full") {
    // Connections nobody accepts, until the queue takes no more.
    for (;;) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (client < 0) return 1;
      if (::connect(client, at, length) != 0) {
        if (errno == EAGAIN) break;
        std::perror("claim_stranger: connect");
        return 1;
      }
    }
  }
  const pid_t listener = ::getpid();
  if (mode == "orphan") {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) _exit(0);
  }
  std::printf("ready %d %d\n", static_cast<int>(listener), static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
