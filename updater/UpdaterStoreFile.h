#pragma once
// Replacing a file in the local store without ever leaving a half-written
// one: the new bytes go to a temporary file in the same directory, which is
// flushed and synced and then renamed over the target. A reader (or the next
// run after a crash) sees the old file or the new one whole. Temporary names
// begin with "." so store listings pass over any left behind by a crash,
// and carry a random token, so no other run (in any process namespace) can
// foresee or share one. A temporary is made exclusively, readable and
// writable by its writer alone; the file takes its own mode only once it is
// written. The writer holds a lock on its temporary for as long as it
// writes it, so a later run tells those left behind from those still being
// written, whatever process namespace either runs in; no other user can
// open the temporary, so none can take that lock instead.

#include <cstddef>
#include <string>

#include "aError.h"

// Writes size bytes (data may be null only when size is 0) as the new
// content of path. aErrNone; aErrNotFound when the temporary cannot be
// created, or when path or its directory is not what the store makes
// (UpdaterStorePath.h: a symbolic link, a FIFO, another user's, ...;
// *refused, may be null, is then true and nothing is written); aErrIO when
// writing, syncing or renaming fails. On failure the old file is untouched,
// the temporary is removed and *why (may be null) names the step, the file
// and the system's reason ("cannot write <path>: No space left on device"),
// or the refusal; errno then holds that reason. The new file has the
// store's own mode (0644 under the umask), whatever the old one had. With
// held, the new file's descriptor is handed over on success, still locked
// as a temporary being written is, and the file keeps the temporary's
// private mode: a path that is itself a temporary (a staged download) is
// then safe from the sweep until the caller closes it.
aErr UpdaterStore_ReplaceFile(const std::string& path, const void* data, size_t size, std::string* why,
                              bool* refused = nullptr, int* held = nullptr);

// A hidden name under which a download stages fileName for its checks
// before the real file is written: ".download-<random token>-<fileName>",
// a new one on each call.
std::string UpdaterStore_StagingName(const std::string& fileName);

// Removes from the directory the temporaries of UpdaterStore_ReplaceFile
// (".<name>.<token>.tmp", or ".<name>.<pid>.<n>.tmp" from earlier runs)
// and the staged downloads (see above) that no run holds. Those being written, and every other entry (another user's
// included), stay. Answers the number removed.
int UpdaterStore_RemoveStaleTemporaries(const std::string& directory);
