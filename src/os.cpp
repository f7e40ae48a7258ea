/*
 * Serves file reading, file writing and large memory blocks straight from Linux system calls,
 * turning failures into Error values of the form "open PATH: reason". Big inputs are mapped into
 * memory when possible and otherwise read whole. Because a mapped file can shrink under the
 * reader, the mappings and the outputs being written are entered in fixed tables, which a SIGBUS
 * handler consults to delete partial outputs and exit with a message. The tables are changed under
 * tablesMutex, while the handler reads them without a lock through atomics. An output needs
 * close() to flush its last bytes and to learn of write errors.
 */
#include "os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

namespace truvello {

// Takes the error number as an argument because errno may change before the message is built. The
// first letter is lowered so that the reason reads on after the colon, as in "open a.csv: no such
// file or directory".
Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

namespace {

constexpr size_t hugePage = size_t{2} << 20;
// allocateLarge and freeLarge must use the same limit: it alone tells whether a block came from
// operator new or from mmap.
constexpr size_t largeFrom = size_t{1} << 20;

// Rounds up to whole huge pages, which works by masking because hugePage is a power of two: 3 MiB
// becomes 4 MiB, and 4 MiB stays as it is.
size_t mappedSize(size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }

}  // namespace

// Blocks from 1 MiB up get their own mapping, aligned to 2 MiB so that the kernel can back it with
// huge pages.
void* allocateLarge(size_t bytes) {
  if (bytes < largeFrom) return ::operator new(bytes);
  // Keeps both the rounding up and the extra huge page added below from overflowing size_t.
  if (bytes > SIZE_MAX - 2 * hugePage) throw std::bad_alloc();
  // Map one huge page more than needed and give back the unaligned ends.
  const size_t size = mappedSize(bytes);
  void* raw = ::mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // For 3 MiB asked, size is 4 MiB and 6 MiB are mapped. If they start at address 5 MiB, aligned
  // is 6 MiB: the 1 MiB before it and the 1 MiB after 10 MiB are given back, leaving 6 to 10 MiB.
  const uintptr_t aligned = (start + hugePage - 1) & ~(uintptr_t{hugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const uintptr_t end = start + size + hugePage; end > aligned + size) {
    ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  }
  void* p = reinterpret_cast<void*>(aligned);
  (void)::madvise(p, size, MADV_HUGEPAGE);  // only advice: ordinary pages do as well
  return p;
}

// bytes must be the size given to allocateLarge: it selects the way of freeing, and the mapped
// length is worked out from it again.
void freeLarge(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < largeFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, mappedSize(bytes));
}

namespace {

template <class S>
Result<S> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  S data;
  struct stat st {};
  size_t expected = 0;
  // Only a regular file has a size worth trusting as a hint; for a pipe or a device expected stays
  // 0 and everything goes through the small buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<size_t>(st.st_size);
    data.reserve(expected);
  }
  // Read straight into the string's memory up to the size the file had; a
  // file that grew meanwhile is read on to its end through a small buffer.
  int err = 0;
  // Returns 0 both at the end of the file and on a failure, so either ends the loop below; err
  // tells them apart afterwards.
  auto readSome = [&](char* p, size_t n) {
    ssize_t got;
    do {
      got = ::read(fd, p, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) err = errno;
    return static_cast<size_t>(std::max<ssize_t>(got, 0));
  };
  for (;;) {
    const size_t used = data.size();
    size_t got = 0;
    if (used < expected) {
      // The callback returns the length the string is to have, so a short read keeps just the
      // bytes that arrived. With 100 expected and 60 read, the next round asks for the other 40 at
      // offset 60.
      data.resize_and_overwrite(expected, [&](char* p, size_t) { return used + (got = readSome(p + used, expected - used)); });
    } else {
      char buf[1 << 16];
      got = readSome(buf, sizeof buf);
      data.append(buf, got);
    }
    if (got == 0) break;
  }
  ::close(fd);
  if (err != 0) return fail(osError("read", path, err));
  return data;
}

// The emergency exit for a mapped file cut short while in use. The handler
// may only call async-signal-safe functions, so the mappings and the outputs
// being written are kept in fixed tables of plain memory. Every member has an
// initialiser, so the tables are constant-initialised: no start-up code
// writes to (and so faults in) their pages.
struct mappedEntry {
  std::atomic<const char*> begin{nullptr};
  std::atomic<size_t> size{0};
  char path[4096]{};
};
// An output that the handler must delete, since _exit runs no destructors.
struct outputEntry {
  std::atomic<bool> active{false};
  char path[4096]{};
};
mappedEntry mappedFiles[4];
outputEntry openOutputs[4];
std::mutex tablesMutex;  // between threads that add or drop entries

// Uses plain write because the stream classes may not be called from a signal handler. Short
// writes are continued, and a failure ends the attempt as there is nowhere left to report it.
void writeAll(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Finds the mapping that holds the faulting address, deletes the active outputs, prints the mapped
// file's path and exits. Returning instead would only repeat the access that failed.
void onBusError(int, siginfo_t* si, void*) {
  const char* addr = static_cast<const char*>(si->si_addr);
  for (const mappedEntry& m : mappedFiles) {
    const char* b = m.begin.load();
    if (b == nullptr || addr < b || addr >= b + m.size.load()) continue;
    for (const outputEntry& o : openOutputs) {
      if (o.active.load()) ::unlink(o.path);
    }
    writeAll("error: ");
    writeAll(m.path);
    writeAll(" changed while it was being read\n");
    ::_exit(1);
  }
  // Not a mapped file of ours: the default action once the access repeats.
  ::signal(SIGBUS, SIG_DFL);
}

// The handler is process-wide, so it is installed once, when the first file is mapped; SA_SIGINFO
// is what makes the kernel pass the faulting address.
void installBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

// Copies path into a table entry's buffer, cut to fit.
void copyPath(char (&to)[4096], const std::string& path) {
  // One byte is kept back for the terminator, so at most 4095 bytes of the path are copied.
  const size_t n = std::min(path.size(), sizeof to - 1);
  std::memcpy(to, path.data(), n);
  to[n] = '\0';
}

// A mapping covers whole pages, so a fault can lie past the file's last byte: with 4096-byte
// pages, a file of 5000 bytes occupies 8192.
size_t pageRound(size_t n) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readWhole<std::string>(path); }

fileData::~fileData() { release(); }

// The source is left with a null map_, so its destructor does not unmap what now belongs to this
// object.
fileData::fileData(fileData&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), size_(std::exchange(o.size_, 0)), bytes_(std::move(o.bytes_)) {}

fileData& fileData::operator=(fileData&& o) noexcept {
  if (this != &o) {
    // The old mapping must go before map_ is overwritten, or its address and table entry would be
    // lost.
    release();
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

// The table entry is cleared before the unmapping, so the handler never takes a later mapping at
// the same address for this file. Content held in bytes_ needs nothing here.
void fileData::release() noexcept {
  if (map_ == nullptr) return;
  {
    std::lock_guard lock(tablesMutex);
    for (mappedEntry& m : mappedFiles) {
      if (m.begin.load() == map_) m.begin.store(nullptr);
    }
  }
  ::munmap(const_cast<char*>(map_), size_);
  map_ = nullptr;
}

// Maps a non-empty regular file if a table entry is free, and otherwise reads it into bytes_. Thus
// a fifth file mapped at the same time is simply read.
Result<fileData> readLargeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Held from the search until begin is stored, so that two threads cannot claim the same free
    // entry.
    std::lock_guard lock(tablesMutex);
    mappedEntry* entry = nullptr;
    for (mappedEntry& m : mappedFiles) {
      if (m.begin.load() == nullptr) {
        entry = &m;
        break;
      }
    }
    const auto size = static_cast<size_t>(st.st_size);
    void* p = entry ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
    if (p != MAP_FAILED) {
      ::close(fd);
      installBusHandler();
      copyPath(entry->path, path);
      // The path and size are in place before begin, since a non-null begin is what makes the
      // handler look at the entry.
      entry->size.store(pageRound(size));
      entry->begin.store(static_cast<const char*>(p));
      fileData f;
      f.map_ = static_cast<const char*>(p);
      f.size_ = size;
      return f;
    }
  }
  ::close(fd);
  // Not mappable: read it.
  TRY(largeString bytes, readWhole<largeString>(path));
  fileData f;
  f.bytes_ = std::move(bytes);
  return f;
}

// stat follows symbolic links, so a link and its target count as the same file. Inode numbers are
// unique only within one device, hence both comparisons.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// lstat looks at the path itself, so a symbolic link gives false even when it leads to a regular
// file.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// A stream buffer over a file descriptor that remembers the first failure.
class fdBuf : public std::streambuf {
 public:
  explicit fdBuf(int fd) : fd_(fd), buf_(1 << 16) { setp(buf_.data(), buf_.data() + buf_.size()); }
  int fd() const { return fd_; }
  int error() const { return err_; }

 protected:
  // Called when the buffer is full. After a successful flush it is empty, so there is room for ch.
  int_type overflow(int_type ch) override {
    if (flushBuffer() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return flushBuffer(); }
  // Large pieces go to the file directly instead of through the buffer.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (static_cast<size_t>(n) < buf_.size()) return std::streambuf::xsputn(s, n);
    // What is already buffered must go first, or the large piece would overtake it in the file.
    if (flushBuffer() != 0) return 0;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd_, s, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (err_ == 0) err_ = errno;
        // A count below n makes the stream set its bad state.
        return n - static_cast<std::streamsize>(left);
      }
      s += w;
      left -= static_cast<size_t>(w);
    }
    return n;
  }

 private:
  int flushBuffer() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (err_ == 0) err_ = errno;
        // Empties the buffer on failure too; err_ keeps the first cause for close() to report.
        setp(buf_.data(), buf_.data() + buf_.size());
        return -1;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return 0;
  }
  int fd_;
  int err_ = 0;
  std::vector<char> buf_;
};

}  // namespace

// buf is declared before os because os is constructed on its address.
struct outFile::impl {
  std::string path;
  fdBuf buf;
  std::ostream os;
  bool closed = false;
  outputEntry* entry = nullptr;  // while open, when a regular file
  impl(std::string p, int fd) : path(std::move(p)), buf(fd), os(&buf) {}
  // Takes the file off the handler's list. A second call does nothing, so close() and the
  // destructor can both use it.
  void forget() {
    if (entry == nullptr) return;
    std::lock_guard lock(tablesMutex);
    entry->active.store(false);
    entry = nullptr;
  }
};

Result<std::unique_ptr<outFile>> outFile::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  std::unique_ptr<outFile> f(new outFile());
  f->p_ = std::make_unique<impl>(path, fd);
  struct stat st {};
  // Devices and pipes are not entered in the table, so the handler cannot unlink something like
  // /dev/null.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::lock_guard lock(tablesMutex);
    for (outputEntry& o : openOutputs) {
      if (!o.active.load()) {
        copyPath(o.path, path);
        // Set only once the path is complete, because the handler may read the entry at any moment
        // from here on.
        o.active.store(true);
        f->p_->entry = &o;
        break;
      }
    }
  }
  return f;
}

outFile::~outFile() {
  if (!p_) return;
  p_->forget();
  if (!p_->closed) ::close(p_->buf.fd());
}

std::ostream& outFile::stream() { return p_->os; }

// Flushes, closes and reports the first write error in preference to a failure of the close
// itself. A second call returns success without touching the descriptor.
Status outFile::close() {
  if (p_->closed) return {};
  p_->os.flush();
  p_->closed = true;
  p_->forget();
  int werr = p_->buf.error();
  int rc = ::close(p_->buf.fd());
  int cerr = errno;
  if (werr != 0) return fail(osError("write", p_->path, werr));
  if (rc != 0) return fail(osError("close", p_->path, cerr));
  return {};
}

// Writes PATH.tmp in the same folder, then syncs, closes and renames it. The sync comes before the
// rename so that the final name does not point to data still missing from the disk. After a failed
// write, sync, close or rename the temporary file is deleted.
Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", tmp, errno));
  // A temporary file left over by an interrupted save keeps its old mode
  // when it is reopened: the new content must still be private.
  if (::fchmod(fd, 0600) != 0) {
    // Saved at once, since the calls that clean up may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(osError("chmod", tmp, err));
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(osError("write", tmp, err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(osError("sync", tmp, err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", tmp, err));
  }
  return {};
}

// ENOENT counts as success: the file is gone, which is what was asked.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

bool stderrIsTerminal() { return ::isatty(2) == 1; }

}  // namespace truvello
