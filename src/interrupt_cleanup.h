#pragma once

// The files an interrupt removes (temporary files being written, locks
// held), shared by the POSIX and the Windows source of the os unit. The
// interrupt runs in a signal handler (POSIX) or on a thread of the console's
// own while the others go on (Windows), so what it reads is plain memory and
// atomic flags; every member has an initialiser, so a table at namespace
// scope is constant-initialised and ready before main.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

namespace truvello {

template <class Char>
class interruptCleanup {
 public:
  // The entry now naming path; -1 when the table is full or the path does
  // not fit (the file then stays behind on an interrupt, which is harmless).
  int add(std::basic_string_view<Char> path) {
    if (path.size() >= std::size(entries_[0].path)) return -1;
    std::lock_guard lock(mutex_);
    for (int i = 0; i < static_cast<int>(std::size(entries_)); ++i) {
      entry& e = entries_[i];
      if (e.active.load()) continue;
      std::memcpy(e.path, path.data(), path.size() * sizeof(Char));
      e.path[path.size()] = Char{};
      e.active.store(true);
      return i;
    }
    return -1;
  }

  // Forgets entry i (the file was renamed, closed or removed) and sets i to
  // -1; nothing when i is already -1.
  void drop(int& i) {
    if (i < 0) return;
    std::lock_guard lock(mutex_);
    entries_[i].active.store(false);
    i = -1;
  }

  // Runs create (which makes the file and returns its handle) and, when
  // made(handle), enters path, as one step that the interrupt cannot split:
  // the interrupt waits for the threads inside, and once it has come a
  // thread creates nothing and gets refused(). Signals, where they exist,
  // must be blocked around the call by the caller.
  template <class Create, class Made, class Refused>
  auto createEntered(std::basic_string_view<Char> path, int& cleanup, Create create, Made made, Refused refused) {
    entering_.fetch_add(1);
    const bool refuse = interrupted_.load();
    auto handle = refuse ? refused() : create();
    if (!refuse && made(handle)) cleanup = add(path);
    entering_.fetch_sub(1);
    return handle;
  }

  // For the interrupt: marks the program interrupted, waits for the threads
  // between creating a file and entering it, then calls remove(path) for
  // each entry. A second interrupt that comes while the first is at work
  // does the same (removing a file twice is harmless), so that whichever
  // ends the process, the files are gone. Async-signal-safe when remove is.
  template <class Remove>
  void interrupt(Remove remove) {
    interrupted_.store(true);
    while (entering_.load() > 0) {
    }
    for (const entry& e : entries_) {
      if (e.active.load()) remove(e.path);
    }
  }

 private:
  struct entry {
    std::atomic<bool> active{false};
    Char path[4096]{};
  };
  entry entries_[16];
  std::mutex mutex_;  // between threads that add or drop entries
  std::atomic<bool> interrupted_{false};
  std::atomic<int> entering_{0};
};

}  // namespace truvello
