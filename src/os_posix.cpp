#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

#include "i18n.h"
#include "interrupt_cleanup.h"
#include "os.h"
#include "os_common.h"

namespace truvello {

namespace sys {

Error errorOf(std::string_view op, std::string_view path, code c) { return osError(op, path, static_cast<int>(c)); }

namespace {

constexpr size_t hugePage = size_t{2} << 20;

size_t mappedSize(size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }

code lastError() { return static_cast<code>(errno); }

}  // namespace

void* mapLarge(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * hugePage) throw std::bad_alloc();
  // Map one huge page more than needed and give back the unaligned ends.
  const size_t size = mappedSize(bytes);
  void* raw = ::mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(raw);
  const size_t lead = (hugePage - reinterpret_cast<uintptr_t>(raw) % hugePage) % hugePage;
  char* const aligned = start + lead;
  if (lead > 0) ::munmap(start, lead);
  ::munmap(aligned + size, hugePage - lead);
  (void)::madvise(aligned, size, MADV_HUGEPAGE);  // only advice: ordinary pages do as well
  return aligned;
}

void unmapLarge(void* p, size_t bytes) noexcept { ::munmap(p, mappedSize(bytes)); }

std::optional<status> statusOf(file f) {
  struct stat st {};
  if (::fstat(static_cast<int>(f), &st) != 0) return std::nullopt;
  status s;
  s.regular = S_ISREG(st.st_mode);
  s.size = s.regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.stamp = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return s;
}

Result<file> openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  return fd;
}

Result<file> standardInput() { return STDIN_FILENO; }

size_t readSome(file f, char* p, size_t n, code& err) {
  ssize_t got;
  do {
    got = ::read(static_cast<int>(f), p, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) err = lastError();
  return static_cast<size_t>(std::max<ssize_t>(got, 0));
}

size_t readSomeAt(file f, uint64_t offset, char* p, size_t n, code& err) {
  ssize_t got;
  do {
    got = ::pread(static_cast<int>(f), p, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) err = lastError();
  return static_cast<size_t>(std::max<ssize_t>(got, 0));
}

code writeAll(file f, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(f), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

code syncFile(file f) { return ::fsync(static_cast<int>(f)) == 0 ? 0 : lastError(); }

code truncateFile(file f) { return ::ftruncate(static_cast<int>(f), 0) == 0 ? 0 : lastError(); }

code closeFile(file f) { return ::close(static_cast<int>(f)) == 0 ? 0 : lastError(); }

code replaceFile(const std::string& tmp, const std::string& target) {
  return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : lastError();
}

void unlinkTemporary(const std::string& tmp) { ::unlink(tmp.c_str()); }

bool addressFromText(const std::string& text, size_t size, unsigned char* out) {
  return ::inet_pton(size == 4 ? AF_INET : AF_INET6, text.c_str(), out) == 1;
}

}  // namespace sys

namespace {

// Files to remove when the program is interrupted: temporary files being
// written and locks held.
interruptCleanup<char> cleanupFiles;

int addCleanup(const std::string& path) { return cleanupFiles.add(path); }

std::atomic<int> holds{0};
std::atomic<int> heldSignal{0};

void endBySignal(int sig) {
  cleanupFiles.interrupt([](const char* path) { ::unlink(path); });
  ::raise(sig);
}

void onInterrupt(int sig) {
  // SA_RESETHAND has put back the default action: a second signal ends the
  // process at once, also while the first is held.
  const int saved = errno;
  int none = 0;
  if (holds.load() > 0 && heldSignal.compare_exchange_strong(none, sig)) {
    errno = saved;
    return;
  }
  endBySignal(sig);
  errno = saved;
}

// Runs create (which makes the file named by path and returns a descriptor,
// or -1 with errno set) and enters path in the cleanup table as one step that
// an interrupt cannot split. Fails with EINTR once the program is
// interrupted.
template <class F>
int createEntered(const std::string& path, int& cleanup, F create) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const int fd = cleanupFiles.createEntered(
      path, cleanup, create, [](int made) { return made >= 0; },
      [] {
        errno = EINTR;
        return -1;
      });
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return fd;
}

}  // namespace

namespace sys {

void dropCleanup(int& i) { cleanupFiles.drop(i); }

// The sync before the rename makes the file last: no flag is needed.
file createTemporary(const std::string& target, std::string& tmp, int& cleanup, lasting, code& err) {
  tmp = target + ".tmp-XXXXXX";
  const int fd = createEntered(tmp, cleanup, [&] { return ::mkostemp(tmp.data(), O_CLOEXEC); });
  if (fd < 0) err = lastError();
  return fd;
}

code nameTemporary(file f, const std::string& target, std::string& tmp, int& cleanup) {
  const std::string self = "/proc/self/fd/" + std::to_string(f);
  for (unsigned n = 0; n < 1000; ++n) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    if (createEntered(tmp, cleanup, [&] {
          return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW);
        }) == 0) {
      return 0;
    }
    if (errno != EEXIST) break;
  }
  const code err = lastError();
  tmp.clear();
  return err;
}

}  // namespace sys

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string writtenPath(const std::string& path) {
  std::string at = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    at = target.starts_with('/') || at.find('/') == std::string::npos ? target : folderOf(at) + "/" + target;
  }
  return path;
}

bool sameLocation(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (sameFile(a, b)) return true;
  const std::string wa = writtenPath(a), wb = writtenPath(b);
  const std::string na = nameOf(wa), nb = nameOf(wb);
  if (na != nb || na.empty() || na == "." || na == "..") return false;
  return sameFile(folderOf(wa), folderOf(wb));
}

namespace {

// Whether path is written in place rather than through a temporary file,
// and where a temporary file replaces it: a link to a regular file is kept
// and its target replaced.
bool writtenDirectly(const std::string& path, std::string& target) {
  target = path;
  if (path.starts_with("/dev/") || path.starts_with("/proc/")) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;  // a new file
  if (S_ISREG(st.st_mode)) return false;
  if (!S_ISLNK(st.st_mode)) return true;  // a device, a pipe, a socket
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr || ::stat(real.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  target = real.get();
  return false;
}

}  // namespace

Result<std::unique_ptr<outFile>> outFile::create(const std::string& path) {
  std::string target, tmp;
  int cleanup = -1;
  int fd = -1;
  const bool device = writtenDirectly(path, target);
  bool direct = device, unnamed = false;
  if (!direct) {
    // Where the system offers it, the temporary file has no name until it is
    // complete: a run killed while it waits for the API leaves nothing behind.
    fd = ::open(folderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    unnamed = fd >= 0;
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      if ((errno == EACCES || errno == EPERM) && ::access(target.c_str(), W_OK) == 0)
        direct = true;
      else
        return fail(osError("open", path, errno));
    }
    if (fd < 0 && !direct) {
      sys::code err = 0;
      fd = static_cast<int>(sys::createTemporary(target, tmp, cleanup, sys::lasting::asWritten, err));
      if (fd < 0) return fail(sys::errorOf("open", path, err));
    }
  }
  // A file that may be written in a folder that may not is written in place,
  // the only way left; its old content stays until the first byte is written
  // (after the answers are in), so an earlier interrupt leaves it whole.
  const bool inPlace = direct && !device;
  if (direct) {
    // A device or a pipe, or such a file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (inPlace ? 0 : O_TRUNC) | O_CLOEXEC, 0600);
    if (fd < 0) return fail(osError("open", path, errno));
  }
  std::unique_ptr<outFile> f(new outFile());
  f->p_ = std::make_unique<impl>(fd);
  if (inPlace) f->p_->buf.truncateOnFirstWrite();
  f->p_->path = path;
  f->p_->target = std::move(target);
  f->p_->tmp = std::move(tmp);
  f->p_->direct = direct;
  f->p_->unnamed = unnamed;
  f->p_->cleanup = cleanup;
  return f;
}

struct fileLock::impl {
  std::string path;
  bool removes = true;  // a lock file of its own, removed on release
  int fd = -1;
  int cleanup = -1;
  ~impl() {
    if (removes) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
    sys::dropCleanup(cleanup);
  }
};

fileLock::~fileLock() = default;

Result<std::unique_ptr<fileLock>> fileLock::tryAcquire(const std::string& path) {
  // The last holder removes the file as it lets go: a lock taken on a file
  // that is no longer at path guards nothing, so it is taken again.
  for (int tries = 0; tries < 100; ++tries) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(osError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unique_ptr<fileLock>();
      return fail(osError("lock", path, err));
    }
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      std::unique_ptr<fileLock> l(new fileLock());
      l->p_ = std::make_unique<impl>();
      l->p_->path = path;
      l->p_->fd = fd;
      // Only a held lock is ever removed on an interrupt: the file may be
      // another run's until then. (One left by an interrupt that came in
      // between is simply taken over by the next run.)
      l->p_->cleanup = addCleanup(path);
      return l;
    }
    ::close(fd);
  }
  return std::unique_ptr<fileLock>();
}

Result<std::unique_ptr<fileLock>> fileLock::tryAcquireExisting(const std::string& path) {
  std::unique_ptr<fileLock> l(new fileLock());
  l->p_ = std::make_unique<impl>();
  l->p_->path = path;
  l->p_->removes = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return l;
    return fail(osError("open", path, errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<fileLock>();
    return fail(osError("lock", path, err));
  }
  l->p_->fd = fd;
  return l;
}

void brokenPipesFailWrites() { ::signal(SIGPIPE, SIG_IGN); }

void removeTemporaryFilesOnInterrupt() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal that the caller chose to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

interruptHold::interruptHold() { holds.fetch_add(1); }

interruptHold::~interruptHold() {
  if (holds.fetch_sub(1) == 1) {
    if (const int sig = heldSignal.load(); sig != 0) endBySignal(sig);
  }
}

bool interruptHeld() { return heldSignal.load() != 0; }

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

void waitWhile(const std::atomic<size_t>& a, size_t old) { a.wait(old, std::memory_order_acquire); }
void wakeOne(std::atomic<size_t>& a) { a.notify_one(); }

std::string userLanguage(const std::function<std::string(const std::string&)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string v = getenv(name);
    if (v.empty()) continue;
    // "es", "es_ES.UTF-8", "es_MX", "es@euro"; not "est" or "C".
    const bool spanish = v.starts_with("es") && (v.size() == 2 || v[2] == '_' || v[2] == '.' || v[2] == '@');
    return spanish ? "es" : "en";
  }
  return "en";
}

bool stderrIsTerminal() { return ::isatty(2) == 1; }

size_t stdoutTerminalWidth() {
  winsize ws{};
  if (::isatty(1) != 1 || ::ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::optional<char> userListSeparator() { return std::nullopt; }

bool consoleWindowOfItsOwn() { return false; }

void waitForEnter() {}

std::ostream& standardOutput() { return std::cout; }
std::ostream& standardError() { return std::cerr; }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void startSockets() {}

int waitForSockets(std::span<socketWatch> sockets, int timeoutMs) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = static_cast<int>(sockets[i].handle);
    fds[i].events = static_cast<short>((sockets[i].read ? POLLIN : 0) | (sockets[i].write ? POLLOUT : 0));
  }
  const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return rc;
}

}  // namespace truvello
