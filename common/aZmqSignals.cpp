#include "aZmqSignals.h"

#include <czmq.h>

#include <mutex>

void aZmq_LeaveSignalsAlone() {
  static std::once_flag once;
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    // CZMQ's own first-use set-up is not safe from two threads at once (the
    // second finds the first one's socket open and aborts): it runs here,
    // once, before any path of the library makes a socket.
    zsys_init();
  });
}
