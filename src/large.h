#pragma once
// Memory for the large arrays of a run (the file being read, its cells, the
// tables of distinct addresses): requests of 1 MiB and more are mapped from
// the system in 2 MiB-aligned pieces that the kernel may back with huge
// pages, which spares most page faults and TLB misses on big lists. Smaller
// requests go to operator new. allocateLarge throws std::bad_alloc. The
// mapping is the operating system's: the os unit implements both.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace truvello {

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

}  // namespace truvello
