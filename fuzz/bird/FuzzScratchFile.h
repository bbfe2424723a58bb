#pragma once
// A scratch file for fuzz targets whose code under test reads paths: one per
// process, on a memory file system when there is one, removed at exit.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzScratchFile {
public:
  // In a folder of its own that only this user may write to, as the local
  // store's files are: the store refuses to write among other users' files.
  explicit FuzzScratchFile(const char* tag)
  {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    folder_ = std::string(dir) + "/jv-fuzz-" + tag + "-XXXXXX";
    if (!mkdtemp(folder_.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = folder_ + "/file";
    write(nullptr, 0);
  }
  ~FuzzScratchFile()
  {
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }

  // Replaces the file's content; aborts when it cannot (the run would be
  // meaningless).
  const std::string& write(const uint8_t* data, size_t size) const
  {
    FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
      std::perror(path_.c_str());
      std::abort();
    }
    return path_;
  }
  const std::string& path() const { return path_; }

private:
  std::string folder_;
  std::string path_;
};
