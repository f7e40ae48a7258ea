#pragma once
// The operating-system calls of the program, kept in one place: whole-file
// reading, file identity, files created with permission 0600, atomic
// replacement, deletion and terminal detection.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace truvello {

// Memory for the large arrays of a run (the file being read, its cells, the
// tables of distinct addresses): requests of 1 MiB and more are mapped from
// the system in 2 MiB-aligned pieces that the kernel may back with huge
// pages, which spares most page faults and TLB misses on big lists. Smaller
// requests go to operator new. allocateLarge throws std::bad_alloc.
void* allocateLarge(size_t bytes);
void freeLarge(void* p, size_t bytes) noexcept;

template <class T>
struct largeAllocator {
  using value_type = T;
  largeAllocator() = default;
  template <class U>
  largeAllocator(const largeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateLarge(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { freeLarge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const largeAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using largeVector = std::vector<T, largeAllocator<T>>;
using largeString = std::basic_string<char, std::char_traits<char>, largeAllocator<char>>;

// The whole content of the file. Errors read "open PATH: reason" or
// "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// The whole content of a file that may be big: a regular file is mapped
// read-only (no copy, no fresh memory), anything else (a pipe, a device) is
// read into large memory. Errors as readFile's.
//
// A mapped file that is cut short by another program while it is in use
// would crash the program on the next access to the lost part; instead the
// program ends at once with "error: PATH changed while it was being
// read", exit code 1, and removes an output file still being written (see
// outFile), so that no partial results remain.
class fileData {
 public:
  fileData() = default;
  ~fileData();
  fileData(fileData&& o) noexcept;
  fileData& operator=(fileData&& o) noexcept;
  fileData(const fileData&) = delete;
  fileData& operator=(const fileData&) = delete;

  std::string_view view() const { return map_ ? std::string_view(map_, size_) : std::string_view(bytes_); }

 private:
  friend Result<fileData> readLargeFile(const std::string& path);
  void release() noexcept;
  const char* map_ = nullptr;
  size_t size_ = 0;
  largeString bytes_;
};
Result<fileData> readLargeFile(const std::string& path);

// Whether both paths name the same file (device and inode). False when
// either status cannot be read.
bool sameFile(const std::string& a, const std::string& b);

// Whether path itself (not a link to it) is a regular file.
bool isRegularFile(const std::string& path);

// Whether a status of the path can be read.
bool fileExists(const std::string& path);

// A file opened for writing, created with 0600 and truncated. Writes go
// through a buffer; close() reports a failure of the last flush or close.
// While one is open, the program's emergency exit (see fileData) removes it
// when it is a regular file.
class outFile {
 public:
  static Result<std::unique_ptr<outFile>> create(const std::string& path);
  ~outFile();
  std::ostream& stream();
  Status close();

 private:
  outFile() = default;
  struct impl;
  std::unique_ptr<impl> p_;
};

// Replaces the file at path with data: a temporary file beside it (0600),
// flushed to disk and renamed over the old one, so that a crash leaves
// either the old or the new content.
Status writeFileAtomic(const std::string& path, std::string_view data);

// Deletes the file; a file that does not exist is no error.
Status removeFile(const std::string& path);

// Whether standard error is a terminal.
bool stderrIsTerminal();

}  // namespace truvello
