// Windows: wide-character calls at the edge (paths and arguments are UTF-8
// inside the program), Ctrl-C, Ctrl-Break and closing the console window
// handled as POSIX systems handle SIGINT, and the console written in UTF-16.

#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h> after the socket headers, which must come first.
#include <sddl.h>
#include <shellapi.h>
#include <windows.h>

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

#include "i18n.h"
#include "interrupt_cleanup.h"
#include "os.h"
#include "os_common.h"

namespace truvello {

namespace {

HANDLE native(sys::file f) { return reinterpret_cast<HANDLE>(f); }
sys::file ours(HANDLE h) { return reinterpret_cast<sys::file>(h); }

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The catalogue's reason for a system error code, worded as on POSIX
// systems where the two systems share the failure, so that messages (and
// the tests that compare them) are the same on both; empty for the others.
std::string_view reasonKey(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return "sys_not_found";
    case ERROR_ACCESS_DENIED:
      return "sys_permission";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "sys_disk_full";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "sys_exists";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "sys_in_use";
    case ERROR_WRITE_PROTECT:
      return "sys_read_only";
    case ERROR_DIRECTORY:
      return "sys_is_directory";
    default:
      return {};
  }
}

// The system's own text for a code, as a reason after a colon.
std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = n > 0 ? utf8(std::wstring_view(text, n)) : "system error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

// The errno value closest to a system error code, for callers that see
// only a failed stream and read errno (as they do on POSIX systems).
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

Error winError(std::string_view op, std::string_view path, DWORD code) {
  const std::string_view key = reasonKey(code);
  return systemError(op, path, key, key.empty() ? systemText(code) : std::string());
}

struct handleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};
using handlePtr = std::unique_ptr<void, handleCloser>;

bool isDirectory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens an existing file for reading. Others may go on reading, writing and
// renaming it meanwhile, as they could on a POSIX system: a list that
// another program holds open can still be read. A folder fails as reading
// one fails on POSIX systems.
Result<handlePtr> openForReading(const std::string& path) {
  const std::wstring w = wide(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && isDirectory(w)) return fail(winError("read", path, ERROR_DIRECTORY));
    return fail(winError("open", path, err));
  }
  return handlePtr(h);
}

struct fileStatus {
  bool regular = false;
  uint64_t size = 0;
  FILETIME written{};
  DWORD volume = 0;
  uint64_t index = 0;
};

std::optional<fileStatus> statusOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  fileStatus st;
  st.regular = GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  st.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  st.written = info.ftLastWriteTime;
  st.volume = info.dwVolumeSerialNumber;
  st.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return st;
}

}  // namespace

namespace sys {

Error errorOf(std::string_view op, std::string_view path, code c) { return winError(op, path, c); }

void* mapLarge(size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void unmapLarge(void* p, size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

std::optional<status> statusOf(file f) {
  const auto st = truvello::statusOf(native(f));
  if (!st) return std::nullopt;
  status s;
  s.regular = st->regular;
  s.size = st->regular ? st->size : 0;
  s.stamp = {st->written.dwHighDateTime, st->written.dwLowDateTime};
  return s;
}

Result<file> openForReading(const std::string& path) {
  TRY(handlePtr h, truvello::openForReading(path));
  return ours(h.release());
}

Result<file> standardInput() {
  const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return fail(winError("read", "standard input", ERROR_INVALID_HANDLE));
  return ours(h);
}

size_t readSome(file f, char* p, size_t n, code& err) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, DWORD{1} << 30));
  if (!ReadFile(native(f), p, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) err = e;
    return 0;
  }
  return got;
}

size_t readSomeAt(file f, uint64_t offset, char* p, size_t n, code& err) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, DWORD{1} << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(native(f), p, want, &got, &at)) {
    const DWORD e = GetLastError();
    if (e != ERROR_HANDLE_EOF) err = e;
    return 0;
  }
  return got;
}

code syncFile(file f) { return FlushFileBuffers(native(f)) ? 0 : GetLastError(); }

code truncateFile(file f) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(native(f), start, nullptr, FILE_BEGIN) || !SetEndOfFile(native(f))) return GetLastError();
  return 0;
}

code closeFile(file f) { return CloseHandle(native(f)) ? 0 : GetLastError(); }

bool addressFromText(const std::string& text, size_t size, unsigned char* out) {
  startSockets();
  return inet_pton(size == 4 ? AF_INET : AF_INET6, text.c_str(), out) == 1;
}

}  // namespace sys

namespace {

// The identity of the file or folder at path: volume serial number and
// file index, as device and inode on POSIX systems.
std::optional<std::pair<DWORD, uint64_t>> identityOf(const std::string& path) {
  // No access asked: only the attributes are read, which works on files
  // that others hold open without sharing and (with backup semantics) on
  // folders.
  handlePtr h(CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  const auto st = statusOf(h.get());
  if (!st) return std::nullopt;
  return std::pair{st->volume, st->index};
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  const auto ia = identityOf(a), ib = identityOf(b);
  return ia && ib && *ia == *ib;
}

bool fileExists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Links on Windows need rights that a user seldom has; the path is written
// as it is named.
std::string writtenPath(const std::string& path) { return path; }

bool sameLocation(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (sameFile(a, b)) return true;
  auto split = [](const std::string& p) {
    const size_t sep = p.find_last_of("/\\:");
    if (sep == std::string::npos) return std::pair<std::string, std::string>(".", p);
    std::string folder = p.substr(0, sep + 1);
    if (p[sep] == ':') folder += ".";
    return std::pair(folder, p.substr(sep + 1));
  };
  const auto [fa, na] = split(a);
  const auto [fb, nb] = split(b);
  if (na.empty() || na == "." || na == "..") return false;
  const std::wstring wa = wide(na), wb = wide(nb);
  if (CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) !=
      CSTR_EQUAL) {
    return false;
  }
  return sameFile(fa, fb);
}

namespace {

// Files to remove when the program is interrupted: temporary files being
// written. The console's handler runs on a thread of its own while the
// others go on.
interruptCleanup<wchar_t> cleanupFiles;

std::atomic<int> holds{0};
std::atomic<bool> heldEvent{false};

void endByInterrupt() {
  // The files were opened with delete sharing: they go when the process
  // ends and closes them.
  cleanupFiles.interrupt([](const wchar_t* path) { DeleteFileW(path); });
  // TerminateProcess, not ExitProcess: the other threads must not run
  // destructors or flush half-written output on their way out.
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  bool none = false;
  if (holds.load() > 0 && heldEvent.compare_exchange_strong(none, true)) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console is closing: the system ends the process when this
    // returns, so it waits here for the hold to end it (the system allows
    // a few seconds).
    while (holds.load() > 0) Sleep(10);
  }
  endByInterrupt();
  return TRUE;
}

// Creates a new file at path, private to the user, opened for writing with
// delete sharing (so that an interrupt can remove it while it is open), and
// enters it in the cleanup table in one step that an interrupt cannot
// split. Fails with ERROR_OPERATION_ABORTED once the program is interrupted.
HANDLE createEntered(const std::wstring& path, int& cleanup, DWORD flags);

// A security descriptor that gives the current user (and the system, for
// backups) full access and nobody else any: what 0600 means on POSIX
// systems. Null when it cannot be built: the file then takes the folder's
// permissions, which in the user's own folders are private as well.
PSECURITY_DESCRIPTOR privateDescriptor() {
  static const PSECURITY_DESCRIPTOR sd = []() -> PSECURITY_DESCRIPTOR {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    handlePtr tokenHandle(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return nullptr;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return nullptr;
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR out = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out, nullptr)) {
      return nullptr;
    }
    return out;
  }();
  return sd;
}

HANDLE createEntered(const std::wstring& path, int& cleanup, DWORD flags) {
  DWORD err = 0;
  HANDLE h = cleanupFiles.createEntered(
      path, cleanup,
      [&] {
        SECURITY_ATTRIBUTES sa{sizeof sa, privateDescriptor(), FALSE};
        HANDLE made =
            CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        sa.lpSecurityDescriptor ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        err = GetLastError();
        return made;
      },
      [](HANDLE made) { return made != INVALID_HANDLE_VALUE; },
      [&] {
        err = ERROR_OPERATION_ABORTED;
        return INVALID_HANDLE_VALUE;
      });
  SetLastError(err);
  return h;
}

// A new temporary file beside target, unique to this process; its name in
// tmp. INVALID_HANDLE_VALUE with the error set when none can be made.
HANDLE createTemporary(const std::string& target, std::string& tmp, int& cleanup, DWORD flags) {
  for (unsigned n = 0; n < 1000; ++n) {
    tmp = target + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n);
    HANDLE h = createEntered(wide(tmp), cleanup, flags);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  const DWORD err = GetLastError();
  tmp.clear();
  SetLastError(err);
  return INVALID_HANDLE_VALUE;
}

// Writes all of data; the system error code on failure (errno set to its
// nearest value), 0 on success.
DWORD writeAll(HANDLE h, const char* p, size_t n) {
  while (n > 0) {
    DWORD wrote = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(n, DWORD{1} << 30));
    if (!WriteFile(h, p, piece, &wrote, nullptr)) {
      const DWORD err = GetLastError();
      errno = errnoOf(err);
      return err;
    }
    p += wrote;
    n -= wrote;
  }
  return 0;
}

}  // namespace

namespace sys {

void dropCleanup(int& i) { cleanupFiles.drop(i); }

file createTemporary(const std::string& target, std::string& tmp, int& cleanup, lasting l, code& err) {
  const HANDLE h = truvello::createTemporary(target, tmp, cleanup, l == lasting::onDisk ? FILE_FLAG_WRITE_THROUGH : 0);
  if (h == INVALID_HANDLE_VALUE) err = GetLastError();
  return ours(h);
}

code nameTemporary(file, const std::string&, std::string&, int&) { return ERROR_NOT_SUPPORTED; }

code writeAll(file f, const char* p, size_t n) { return truvello::writeAll(native(f), p, n); }

// The move reaches the disk before this returns.
code replaceFile(const std::string& tmp, const std::string& target) {
  if (MoveFileExW(wide(tmp).c_str(), wide(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return GetLastError();
}

void unlinkTemporary(const std::string& tmp) { DeleteFileW(wide(tmp).c_str()); }

}  // namespace sys

namespace {

// Names that Windows reserves for devices, in any folder and with any
// extension: written in place, as devices are on POSIX systems.
bool isDeviceName(const std::string& path) {
  if (path.starts_with("\\\\.\\")) return true;
  std::string name = path.substr(path.find_last_of("/\\:") == std::string::npos ? 0 : path.find_last_of("/\\:") + 1);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  static constexpr std::string_view devices[] = {"CON", "NUL", "PRN", "AUX", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(devices), std::end(devices), name) != std::end(devices)) return true;
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' && name[3] <= '9';
}

}  // namespace

Result<std::unique_ptr<outFile>> outFile::create(const std::string& path) {
  std::string tmp;
  int cleanup = -1;
  const std::wstring w = wide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  const bool direct = isDeviceName(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (direct) {
    h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, GetLastError()));
  } else {
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return fail(winError("open", path, ERROR_DIRECTORY));
    }
    sys::code err = 0;
    h = native(sys::createTemporary(path, tmp, cleanup, sys::lasting::asWritten, err));
    if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, err));
  }
  std::unique_ptr<outFile> f(new outFile());
  f->p_ = std::make_unique<impl>(ours(h));
  f->p_->path = path;
  f->p_->target = path;
  f->p_->tmp = std::move(tmp);
  f->p_->direct = direct;
  f->p_->cleanup = cleanup;
  return f;
}

// The lock is the open file.
struct fileLock::impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

fileLock::~fileLock() = default;

Result<std::unique_ptr<fileLock>> fileLock::tryAcquire(const std::string& path) {
  // Opened without sharing, the file is the lock: a second run cannot open
  // it. The system deletes it when the last handle goes, which is when the
  // process ends in any way, so a killed run never blocks the next one.
  const std::wstring w = wide(path);
  SECURITY_ATTRIBUTES sa{sizeof sa, privateDescriptor(), FALSE};
  for (int tries = 0; tries < 100; ++tries) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, sa.lpSecurityDescriptor ? &sa : nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::unique_ptr<fileLock> l(new fileLock());
      l->p_ = std::make_unique<impl>();
      l->p_->handle = h;
      return l;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return std::unique_ptr<fileLock>();
    // A file that its last holder is deleting refuses new handles for a
    // moment.
    if (err != ERROR_ACCESS_DENIED || !fileExists(path)) return fail(winError("open", path, err));
    Sleep(10);
  }
  return std::unique_ptr<fileLock>();
}

Result<std::unique_ptr<fileLock>> fileLock::tryAcquireExisting(const std::string& path) {
  std::unique_ptr<fileLock> l(new fileLock());
  l->p_ = std::make_unique<impl>();
  // Shared for reading, writing and deleting, so that the file can still be
  // read and replaced; the lock is a byte far beyond any content, which
  // keeps reads of the content free.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return l;
    return fail(winError("open", path, err));
  }
  OVERLAPPED at{};
  at.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::unique_ptr<fileLock>();
    return fail(winError("lock", path, err));
  }
  l->p_->handle = h;
  return l;
}

void removeTemporaryFilesOnInterrupt() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void brokenPipesFailWrites() {}

interruptHold::interruptHold() { holds.fetch_add(1); }

interruptHold::~interruptHold() {
  if (holds.fetch_sub(1) == 1 && heldEvent.load()) endByInterrupt();
}

bool interruptHeld() { return heldEvent.load(); }

Status removeFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(winError("remove", path, err));
  }
  return {};
}

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// Standard output or error. To a console the UTF-8 text goes as UTF-16
// through WriteConsoleW (a sequence cut at the end of the buffer waits for
// its rest); to anything else the bytes go unchanged.
class stdBuf : public std::streambuf {
 public:
  explicit stdBuf(DWORD which) : which_(which), buf_(1 << 16) { setp(buf_.data(), buf_.data() + buf_.size()); }

 protected:
  int_type overflow(int_type ch) override {
    flushBuffer(false);
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return flushBuffer(true); }

 private:
  int flushBuffer(bool whole) {
    HANDLE h = GetStdHandle(which_);
    const char* p = pbase();
    size_t n = static_cast<size_t>(pptr() - pbase());
    int rc = 0;
    if (!isConsole(h)) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE && writeAll(h, p, n) != 0) rc = -1;
      n = 0;
    } else {
      // Keep back a UTF-8 sequence cut short at the end, unless flushing all.
      size_t cut = n;
      if (!whole) {
        size_t back = 0;
        while (back < 3 && back < cut && (static_cast<unsigned char>(p[cut - 1 - back]) & 0xC0) == 0x80) ++back;
        if (back < cut) {
          const auto lead = static_cast<unsigned char>(p[cut - 1 - back]);
          const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
          if (len > back + 1) cut -= back + 1;
        }
      }
      const std::wstring w = wide(std::string_view(p, cut));
      for (size_t done = 0; done < w.size();) {
        DWORD wrote = 0;
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(w.size() - done, 8192));
        if (!WriteConsoleW(h, w.data() + done, piece, &wrote, nullptr) || wrote == 0) {
          rc = -1;
          break;
        }
        done += wrote;
      }
      std::memmove(buf_.data(), p + cut, n - cut);
      n -= cut;
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    pbump(static_cast<int>(n));
    return rc;
  }
  DWORD which_;
  std::vector<char> buf_;
};

}  // namespace

void waitWhile(const std::atomic<size_t>& a, size_t old) {
  static_assert(sizeof(std::atomic<size_t>) == sizeof(size_t));
  if (a.load(std::memory_order_acquire) != old) return;
  WaitOnAddress(const_cast<std::atomic<size_t>*>(&a), &old, sizeof old, INFINITE);
}

void wakeOne(std::atomic<size_t>& a) { WakeByAddressSingle(&a); }

std::string userLanguage(const std::function<std::string(const std::string&)>&) {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_SPANISH ? "es" : "en";
}

bool stderrIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

size_t stdoutTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<size_t>(width) : 0;
}

std::optional<char> userListSeparator() {
  wchar_t sep[8] = {};
  // The length counts the terminating null: 2 for one character.
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SLIST, sep, 8) != 2) return std::nullopt;
  const wchar_t c = sep[0];
  const bool alnum = (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  if (c != L'\t' && (c > 0x7E || c < 0x21 || alnum || c == L'"')) return std::nullopt;
  return static_cast<char>(c);
}

bool consoleWindowOfItsOwn() {
  // From cmd or PowerShell, the shell shares the console: two processes or
  // more. (Wine gives every program run from a terminal a console of its
  // own.)
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1 && isConsole(GetStdHandle(STD_INPUT_HANDLE));
}

void waitForEnter() {
  // The console reads a line: ReadConsoleW returns once Enter is pressed.
  wchar_t line[256];
  DWORD got = 0;
  ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), line, static_cast<DWORD>(std::size(line)), &got, nullptr);
}

std::ostream& standardOutput() {
  static stdBuf buf(STD_OUTPUT_HANDLE);
  static std::ostream os(&buf);
  return os;
}

std::ostream& standardError() {
  static stdBuf buf(STD_ERROR_HANDLE);
  static std::ostream os(&buf);
  static const bool unbuffered = [] {
    os.setf(std::ios::unitbuf);
    return true;
  }();
  (void)unbuffered;
  return os;
}

std::vector<std::string> commandLineArguments(int, char**) {
  // The wide command line is right whatever the code page; the C runtime's
  // narrow argv may have lost characters on the way.
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; wargv != nullptr && i < n; ++i) args.push_back(utf8(wargv[i]));
  if (wargv != nullptr) LocalFree(wargv);
  return args;
}

void startSockets() {
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

int waitForSockets(std::span<socketWatch> sockets, int timeoutMs) {
  if (sockets.empty()) {
    // WSAPoll refuses an empty set.
    Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
    return 0;
  }
  std::vector<WSAPOLLFD> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(sockets[i].handle);
    fds[i].events = static_cast<short>((sockets[i].read ? POLLRDNORM : 0) | (sockets[i].write ? POLLWRNORM : 0));
  }
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (rc == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].readable = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable = (fds[i].revents & POLLWRNORM) != 0;
  }
  return rc;
}

}  // namespace truvello
