#pragma once
// Opening what the local store holds. A store path is <base>/<entry> (a
// module's directory) or <base>/<entry>/<file>. The base must be the
// user's own folder, or lead to one (UpdaterStorePath_FolderRefusal);
// everything below it the store made itself, so an entry or a file there that is a symbolic link, or that is
// not a directory (entry) or a regular file (file), is not the store's: it
// is refused at once, before anything is read from it or written through
// it. So is one that belongs to another user (neither the user who runs
// the store nor root), or that every user may write to: its owner could
// choose what is installed, or what a run writes there. A group-writable
// one of the user's own is the store's, so a team can share a store.
// Entries and files are opened relative to their directory's own
// descriptor and never through a link, so nothing outside the store is read
// into it or written in its name.
//
// Every piece of the updater that opens something in the store does it
// here: settings, their temporaries and locks, module directories, the hold
// file, downloaded BIRD files and their staging copies.

#include <sys/stat.h>
#include <sys/types.h>

#include <stdexcept>
#include <string>

// Raised by the store's operations for a path that is not what the store
// made; what() names the path and what it is, "<path> is a symbolic link",
// "<path> is not a regular file", "<path> is not a directory",
// "<path> belongs to another user (owner <name>, mode <octal>)", "<path> can
// be written by every user (owner <name>, mode <octal>)".
class UpdaterStoreRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcome of an open: a descriptor (>= 0) that the caller closes; or -1
// with either refusal set (the path is not the store's, see above) or err
// the system's reason (ENOENT for a missing one, EACCES, ...).
struct UpdaterStoreOpen {
  int fd = -1;
  int err = 0;
  std::string refusal;

  bool Refused() const { return !refusal.empty(); }
  // What to tell the user: the refusal, else "<path>: <system reason>".
  std::string Why(const std::string& path) const;
};

// Opens the directory at path: its last component must be a directory that
// is not a link; its parent is followed as given. With create, a missing
// one is made with mode first (not its parents).
UpdaterStoreOpen UpdaterStorePath_OpenDirectory(const std::string& path, bool create = false, mode_t mode = 0755);

// Opens the file at path for the open(2) flags given (O_CREAT and O_EXCL
// allowed): the file must be a regular file that is not a link, and its
// directory is opened as UpdaterStorePath_OpenDirectory does. Never waits
// on a FIFO or a device: they are refused.
UpdaterStoreOpen UpdaterStorePath_OpenFile(const std::string& path, int flags, mode_t mode = 0666);

// The same for the entry name of an open directory; dirPath is that
// directory's path, for messages.
UpdaterStoreOpen UpdaterStorePath_OpenFileAt(int dirFd, const std::string& dirPath, const std::string& name, int flags,
                                             mode_t mode = 0666);

// The refusal for the store's entry or file at path whose status is st when
// it belongs to another user or every user may write to it; empty when it
// is the user's own (or root's) and not writable by all.
std::string UpdaterStorePath_Stranger(const std::string& path, const struct stat& st);

// The refusal for a folder the store keeps its entries in (its base, and
// the folder the program made it in), empty when the store may use it: the
// folder must be a directory of the running user's own (or root's) that
// other users cannot write to, unless it is sticky (others may then add
// entries, each checked on its own, but not take the store's away). A
// symbolic link there is followed only when the link is the user's own
// (or root's) and what it leads to passes the same test: a user's own link
// to a bigger disk. "<path> is a symbolic link of another user (owner
// <name>)", "<path> leads to <target>: <target> belongs to another user
// (...)", the refusals of UpdaterStorePath_Stranger, "<path> is not a
// directory", or "<path>: <system reason>".
std::string UpdaterStorePath_FolderRefusal(const std::string& path);

// The directory part of a path ("." for a bare name, "/" for the root) and
// its last component.
std::string UpdaterStorePath_Directory(const std::string& path);
std::string UpdaterStorePath_Leaf(const std::string& path);
