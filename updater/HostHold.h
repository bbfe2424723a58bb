#pragma once
// A run's claim on one module for every run on this host, whatever store
// each uses: the module an update installs on, and the router it reaches
// that module through. A router carries one host connection at a time (a
// new one replaces the old), so two runs through one router must take
// turns, and a listing must not open a connection to a module whose
// update is under way.
//
// The claim is an abstract Unix socket named "jorvanite-update/<serial as
// %08X>", bound and listening while it is kept. The kernel gives a name to
// one socket at a time and frees it when its holder exits, however it
// exits: a kept claim cannot be taken by anyone else, and none outlives
// its run. Any local user may bind a free name, though, so a claim another
// user made first is waited for only for a bounded time, with its holder
// named (process and user); a run never goes on without a claim it waited
// for in vain. Abstract names live in a network namespace: runs in two
// namespaces do not see each other's claims.
//
// The turn on the network discovery's reply port is such a claim too, under
// the name the device library's search takes it by: a run holds it around
// each of its searches, so that its waits are said and bounded like the
// others, and the library's search inside sees its own process's turn.
//
// The i.MX RT boot ROM's HID device, a port of a fingerprint or recovery, is
// one too, of its own family ("hid/<vendor>:<product>" after the scope): two
// runs talking to one boot ROM at once garble each other's dialogue, so a
// run that finds it kept is refused, not made to wait. (A serial port's turn
// is a lock on the port itself; see RecoveryPort.h.)

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Who keeps a claim.
struct HostHolder {
  pid_t pid = 0;  // 0 when it cannot be told (another process namespace, or a holder this user may not look at)
  uid_t uid = 0;
  bool uidKnown = false;
};

// "process 1234 (user alice)", or a text saying who cannot be known.
std::string HostHolderText(const HostHolder& holder);

// Who holds the flock that the file open on fd refused, as the kernel lists
// it in /proc/locks; unknown (pid 0) when it cannot be told (a process of
// another process namespace, or the lock went meanwhile).
HostHolder HostHolderOfFlock(int fd);

// Whether that process runs the same program as this one: only such a
// holder is a run of the updater. False for a process that has exited;
// true for one whose program this user may not look at (it is left alone).
bool HostHolderIsUpdater(pid_t pid);

struct ClaimName;

class HostHold {
 public:
  // How long a run waits for a claim another process keeps: long enough for
  // that process's update to end.
  static constexpr uint32_t kWaitMS = 10 * 60 * 1000;

  // Keeps nothing.
  HostHold() = default;
  HostHold(HostHold&& other) noexcept;
  HostHold& operator=(HostHold&& other) noexcept;
  HostHold(const HostHold&) = delete;
  HostHold& operator=(const HostHold&) = delete;
  ~HostHold();

  // Claims `serialNumber`, waiting up to waitMS while another process keeps
  // it; `waiting`, when given, is called once, as the wait begins, with who
  // keeps it. Afterwards exactly one of: Held() (the claim is this
  // object's until it goes), Ours() (this process keeps it already, through
  // another object), WaitedOut() (Holder() still keeps it), or Problem()
  // says why no claim can be made at all.
  static HostHold Take(uint32_t serialNumber, uint32_t waitMS,
                       const std::function<void(const HostHolder&)>& waiting = {});
  // The HID device a fingerprint or recovery talks through, for the whole
  // of one run, by its USB IDs (the device opened by them is the first that
  // has them). Never waits: a run that finds it kept is refused
  // (WaitedOut(), Holder()).
  static HostHold TakeHidDevice(uint16_t vendor, uint16_t product);
  // The same for the turn on the discovery reply port.
  static HostHold TakeReplyPortTurn(uint32_t waitMS, const std::function<void(const HostHolder&)>& waiting = {});

  // Whether a process other than this one keeps a claim on serialNumber,
  // and who; asks without waiting and without taking it.
  static bool KeptBy(uint32_t serialNumber, HostHolder* holder);

  bool Held() const { return m_fd >= 0; }
  bool Ours() const { return m_ours; }
  bool WaitedOut() const { return m_waitedOut; }
  // Whether another process kept it when it was asked for (and the run
  // waited for it).
  bool Waited() const { return m_waited; }
  const HostHolder& Holder() const { return m_holder; }
  const std::string& Problem() const { return m_problem; }

 private:
  static HostHold take(const ClaimName& name, uint32_t waitMS, const std::function<void(const HostHolder&)>& waiting);
  void release();
  void counted(std::chrono::steady_clock::time_point began) const;

  int m_fd = -1;
  bool m_ours = false;
  bool m_waitedOut = false;
  bool m_waited = false;
  HostHolder m_holder;
  std::string m_problem;
};

// Milliseconds this process has spent waiting for claims so far.
uint64_t HostHold_WaitedMS();

// Whether a claim or turn of this run was refused (its wait ran out, or it
// could not be made): the run's outcome is a failure.
bool HostHold_Refused();

class UpdaterDisplayInterface;

// Takes the claim on a module for a run (`what` names it in messages:
// "Module", "Router"), waiting while another process keeps it, within the
// run's wait bound, and saying once that it waits and for whom. A wait that
// runs out, or a claim that cannot be made, is refused with an error naming
// what was waited for, its holder and how long: the run must not go on
// (neither Held() nor Ours()).
HostHold TakeHostHold(UpdaterDisplayInterface& display, const char* what, uint32_t serialNumber);

// The turn on the discovery reply port for one search, taken the same way;
// the first wait of the run for it is said, later ones are not.
HostHold TakeReplyPortTurn(UpdaterDisplayInterface& display);
