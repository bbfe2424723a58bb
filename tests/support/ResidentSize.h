// The resident size of a process, for tests and benchmarks that bound or
// show what a load costs in memory.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Bytes resident now in this process, or in process `pid`; 0 when /proc
// cannot be read.
inline size_t residentBytes(pid_t pid = 0) {
  const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/statm" : "/proc/self/statm";
  FILE* f = std::fopen(path.c_str(), "r");
  unsigned long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// gcc names the sanitizers with macros, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JV_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JV_TEST_UNDER_SANITIZER 1
#endif
#endif

// Whether memory a program frees stops being resident: the sanitizers hold
// freed blocks back, so a resident size under them does not show a bound.
#if defined(JV_TEST_UNDER_SANITIZER)
constexpr bool kFreedMemoryLeaves = false;
#else
constexpr bool kFreedMemoryLeaves = true;
#endif
