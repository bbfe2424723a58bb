// A UEI get round trip over TCP on loopback against the simulated module,
// median and p99, next to the same request bytes as a bare socket
// ping-pong and as one raw packet through the link engine:
//   (a) bare socket: write the get request, read its 9-byte reply;
//   (b) link engine: queue the request packet, await the reply packet;
//   (c) SystemClass::getSerialNumber: drain, request, filter, value;
//   (d) SystemClass::getUEI32 of one option's subindexes, one thread and
//       four (each its own Module on the one link), with the requests per
//       second all threads together made and any reply that was an error or
//       another subindex's value.
// Usage: uei_bench [round trips]
#include "../bench_support.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "Module.h"
#include "SimCommands.h"
#include "SimModule.h"
#include "SystemClass.h"
#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Tovanire::Jorvanite;
constexpr const char* kHost = "127.0.0.4";

// A get of the serial number (option 9 of the system entity) and its reply.
const uint8_t kRequest[] = {0x03, 0x49, 0x20};
const uint8_t kRequestWire[] = {0x04, 0x03, 0x03, 0x49, 0x20};
constexpr size_t kReplyWire = 9;

using bench::percentiles;
using bench::Percentiles;

uint32_t hostAddress() { return bench::hostAddress(kHost); }

[[noreturn]] void fail(const char* what, int i) {
  std::fprintf(stderr, "uei_bench: %s (round trip %d)\n", what, i);
  std::exit(1);
}

std::vector<double> timed(int n, const std::function<bool()>& once) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!once()) fail("no reply", i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

int connectSocket(uint16_t port) {
  const int fd = bench::connectNoDelay(kHost, port);
  if (fd < 0) fail("cannot connect", 0);
  return fd;
}

bool socketGet(int fd) { return bench::pingPong(fd, kRequestWire, sizeof kRequestWire, kReplyWire); }

bool isSerialReply(const aPacket* p, void*) {
  return p->address == 4 && p->length == 7 && p->data[0] == 0x03 && p->data[1] == 0x09;
}

bool linkGet(aLinkRef ref, const aPacket* request) {
  if (aLink_PutPacket(ref, request) != aErrNone) return false;
  aPacket* in = aLink_AwaitFirst(ref, isSerialReply, nullptr, 1000);
  if (!in) return false;
  aPacket_Destroy(&in);
  return true;
}

constexpr uint8_t kChipId = 39;  // four words, subindex 0 to 3

struct Spread {
  Percentiles each;
  double perSecond;
  int wrong;
};

// `threads` Modules on one link, each reading its own subindex `trips` times.
Spread subindexReads(const linkSpec& spec, const jvsim::SimCommands& cmds, int threads, int trips) {
  std::vector<std::unique_ptr<Module>> modules;
  for (int t = 0; t < threads; ++t) {
    modules.push_back(std::make_unique<Module>(4, false, 0));
    if (modules.back()->connectFromSpec(spec) != aErrNone) fail("no second link", 0);
  }
  std::vector<std::vector<double>> us(static_cast<size_t>(threads));
  std::atomic<int> wrong{0};
  std::latch start(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      SystemClass sys;
      sys.init(modules[static_cast<size_t>(t)].get(), 0);
      const uint8_t k = static_cast<uint8_t>(t);
      const uint32_t want = cmds.get(kChipId, k);
      start.arrive_and_wait();
      us[static_cast<size_t>(t)] = timed(trips, [&] {
        uint32_t value = 0;
        if (sys.getUEI32(kChipId, k, &value) != aErrNone || value != want) ++wrong;
        return true;
      });
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (const auto& v : us) all.insert(all.end(), v.begin(), v.end());
  return {percentiles(all), threads * trips / seconds, wrong.load()};
}

void print(const char* what, Percentiles p, double base) {
  std::printf("  %-40s %7.1f %7.1f   (%.2fx median)\n", what, p.median, p.p99, p.median / base);
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int warmup = std::max(1, trips / 10);

  auto sim = jvsim::SimModule::overTcp(kHost, 0);
  const auto cmds = jvsim::SimCommands::install(*sim);
  sim->start();
  const uint16_t port = sim->tcp()->port();

  // The bare socket first, alone on the module; then the library.
  int fd = connectSocket(port);
  timed(warmup, [&] { return socketGet(fd); });
  const Percentiles bare = percentiles(timed(trips, [&] { return socketGet(fd); }));
  close(fd);

  Module module(4, false, 0);
  linkSpec spec{};
  spec.type = LINK_TCPIP;
  spec.address = hostAddress();
  spec.port = port;
  if (module.connectFromSpec(spec) != aErrNone) {
    std::fprintf(stderr, "uei_bench: no link to %s:%u\n", kHost, port);
    return 1;
  }
  const aLinkRef ref = module.getLink()->getLinkRef();
  aPacket* request = aPacket_CreateWithData(4, sizeof kRequest, kRequest);
  timed(warmup, [&] { return linkGet(ref, request); });
  const Percentiles raw = percentiles(timed(trips, [&] { return linkGet(ref, request); }));
  aPacket_Destroy(&request);

  SystemClass sys;
  sys.init(&module, 0);
  uint32_t serial = 0;
  auto get = [&] { return sys.getSerialNumber(&serial) == aErrNone && serial == sim->config().serial; };
  timed(warmup, get);
  const Percentiles uei = percentiles(timed(trips, get));

  std::printf("UEI get round trip, %d requests (us)            median     p99\n", trips);
  print("bare socket ping-pong", bare, bare.median);
  print("one packet through the link engine", raw, bare.median);
  print("SystemClass::getSerialNumber", uei, bare.median);

  std::printf("\nSubindex reads of one option, %d per thread (us)  median     p99   requests/s  wrong\n", trips);
  for (int threads : {1, 4}) {
    const Spread s = subindexReads(spec, *cmds, threads, trips);
    std::printf("  %d thread%s, a Module each, one link          %7.1f %7.1f   %9.0f  %5d\n", threads,
                threads == 1 ? " " : "s", s.each.median, s.each.p99, s.perSecond, s.wrong);
  }
  return 0;
}
