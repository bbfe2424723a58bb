#pragma once
// Coordinating several runs of the updater that share one local store.
//
// Two locks, both advisory and both dropped by the kernel when their holder
// dies, so a killed run never leaves a module locked. Each is taken on a
// file of its own in the module's directory, there only while it is held
// and readable by its owner alone: anyone may open the directory itself,
// or a settings file, and lock it, so a lock there would let any user of
// the machine stall a run.
//
// - The settings lock (flock on ".settings.lock" beside the settings file)
//   covers one read-modify-write of that file: held for a read, a merge and
//   a rename, milliseconds. Waiters wait a bounded time, then give up and
//   name its holder.
// - The entry hold (an fcntl record lock on ".update.lock" in a module's
//   directory) is taken by a run that installs firmware on the module and
//   kept until that run ends. It is never waited for: a second installing
//   run is refused at once and told which process holds it. Downloads and
//   listings do not take it.
//
// The two never nest the other way round (a settings save may happen while
// the hold is kept, never the reverse), so they cannot deadlock.

#include <sys/types.h>

#include <string>

// Exclusive lock for one read-modify-write of filePath (a bare name is in
// "."), for the object's lifetime, waiting up to waitMS for another run to
// let go. Held() is false when there is no lock, and then Busy() says why
// and the caller must not write: the run that kept it past the wait, what
// stands at the lock file's place that the store does not use
// (UpdaterStorePath.h), or the lock file and the system's reason it could
// not be opened or locked ("cannot open <dir>/.settings.lock: Permission
// denied").
class UpdaterStoreFileLock {
 public:
  static constexpr int kWaitMS = 5000;

  explicit UpdaterStoreFileLock(const std::string& filePath, int waitMS = kWaitMS);
  ~UpdaterStoreFileLock();
  UpdaterStoreFileLock(const UpdaterStoreFileLock&) = delete;
  UpdaterStoreFileLock& operator=(const UpdaterStoreFileLock&) = delete;

  bool Held() const { return m_fd >= 0; }
  const std::string& Busy() const { return m_busy; }
  // No lock because the file's folder does not exist: there is nothing to
  // write over, and nothing can be written.
  bool NoFolder() const { return m_noFolder; }

 private:
  int m_fd = -1;
  bool m_noFolder = false;
  std::string m_path;
  std::string m_busy;
};

// One installing run's claim on a module's store entry. Record locks belong
// to the process: a process holds at most one UpdaterStoreHold per entry,
// since dropping either would drop both.
class UpdaterStoreHold {
 public:
  // The lock file's name inside a module directory.
  static const char* const LOCK_FILENAME;  // ".update.lock"

  // Holds nothing.
  UpdaterStoreHold() = default;
  UpdaterStoreHold(UpdaterStoreHold&& other) noexcept;
  UpdaterStoreHold& operator=(UpdaterStoreHold&& other) noexcept;
  UpdaterStoreHold(const UpdaterStoreHold&) = delete;
  UpdaterStoreHold& operator=(const UpdaterStoreHold&) = delete;
  ~UpdaterStoreHold();

  // Claims the entry at entryPath (an existing module directory) without
  // waiting. Afterwards exactly one of: Held(); Holder() is nonzero, the
  // process id of the run that has it (-1 when this process cannot see
  // it); Problem() says why the lock file could not be used. Refusal()
  // is set too when that is because the entry or its lock file is not
  // what the store makes (a symbolic link, a FIFO, ...; UpdaterStorePath.h):
  // nothing was created or opened through it.
  static UpdaterStoreHold Take(const std::string& entryPath);

  bool Held() const { return m_fd >= 0; }
  pid_t Holder() const { return m_holder; }
  const std::string& Problem() const { return m_problem; }
  const std::string& Refusal() const { return m_refusal; }

 private:
  void release();

  int m_fd = -1;
  pid_t m_holder = 0;
  std::string m_path;
  std::string m_problem;
  std::string m_refusal;
};
