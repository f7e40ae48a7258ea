// What the POSIX and the Windows sources of the os unit do alike, built on
// the primitives each of them gives (os_common.h).

#include "os_common.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "i18n.h"
#include "large.h"
#include "os.h"

namespace truvello {

// Looks the code up in a table of message keys. A code without a key keeps the system's own text,
// with its first letter lowered to follow the colon; systemError receives both the key and that
// text.
Error osError(std::string_view op, std::string_view path, int errnum) {
  static constexpr std::pair<int, std::string_view> reasons[] = {
      {ENOENT, "sys_not_found"},    {EACCES, "sys_permission"},          {EPERM, "sys_not_permitted"},
      {ENOSPC, "sys_disk_full"},
#ifdef EDQUOT
      {EDQUOT, "sys_quota"},
#endif
      {EISDIR, "sys_is_directory"}, {ENOTDIR, "sys_not_directory"},      {EEXIST, "sys_exists"},
      {EROFS, "sys_read_only"},     {EPIPE, "sys_broken_pipe"},          {EIO, "sys_io"},
      {EFBIG, "sys_too_large"},     {ENAMETOOLONG, "sys_name_too_long"}, {EMFILE, "sys_too_many_open"},
      {ENOMEM, "sys_no_memory"},
  };
  // Stays empty when no table entry matches, which selects the strerror text below.
  std::string_view key;
  for (const auto& [code, k] : reasons) {
    if (code == errnum) key = k;
  }
  std::string reason;
  if (key.empty()) {
    reason = std::strerror(errnum);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return systemError(op, path, key, std::move(reason));
}

namespace {

// Divides operator new from sys::mapLarge, and must be the same for allocating and freeing.
constexpr size_t largeFrom = size_t{1} << 20;

}  // namespace

void* allocateLarge(size_t bytes) {
  if (bytes < largeFrom) return ::operator new(bytes);
  return sys::mapLarge(bytes);
}

// bytes must repeat the size passed to allocateLarge, because the pointer does not show which
// allocator it came from.
void freeLarge(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < largeFrom) {
    ::operator delete(p);
    return;
  }
  sys::unmapLarge(p, bytes);
}

namespace {

// An open file, closed when it goes.
class ownedFile {
 public:
  // Takes over the handle. Copying is ruled out because two owners would close it twice.
  explicit ownedFile(sys::file f) : f_(f) {}
  ~ownedFile() { sys::closeFile(f_); }
  ownedFile(const ownedFile&) = delete;
  ownedFile& operator=(const ownedFile&) = delete;
  sys::file get() const { return f_; }

 private:
  sys::file f_;
};

// Reads f to its end into data; expected is the size the file had (0 when
// unknown). Errors read "read PATH: reason".
template <class S>
Status readInto(sys::file f, const std::string& path, size_t expected, S& data) {
  data.reserve(expected);
  // Read straight into the string's memory up to the size the file had; a
  // file that grew meanwhile is read on to its end through a small buffer.
  sys::code err = 0;
  for (;;) {
    // For an expected size of 100 and a first read of 60, the next round asks for 40 at offset 60.
    // At 100 the small buffer takes over, and its read of 0 bytes confirms the end.
    const size_t used = data.size();
    size_t got = 0;
    if (used < expected) {
      data.resize_and_overwrite(
          expected, [&](char* p, size_t) { return used + (got = sys::readSome(f, p + used, expected - used, err)); });
    } else {
      char buf[1 << 16];
      got = sys::readSome(f, buf, sizeof buf, err);
      data.append(buf, got);
    }
    if (got == 0) break;
  }
  // A failed read also ends the loop, so only err tells a failure from the end of the file.
  if (err != 0) return fail(sys::errorOf("read", path, err));
  return {};
}

// Gives 0 for a pipe, a device or an unreadable status, so that nothing is reserved and the small
// buffer does all the reading.
size_t sizeToRead(const std::optional<sys::status>& st) { return st && st->regular ? st->size : 0; }

}  // namespace

Result<std::string> readFile(const std::string& path) {
  TRY(sys::file opened, sys::openForReading(path));
  // Owning the handle from here closes it on every return, including the early one inside
  // TRY_STATUS.
  const ownedFile f(opened);
  std::string data;
  TRY_STATUS(readInto(f.get(), path, sizeToRead(sys::statusOf(f.get())), data));
  return data;
}

struct largeFileReader::impl {
  std::string path;
  sys::file f = sys::noFile;
  std::optional<sys::status> before;
  size_t read = 0;
  ~impl() {
    if (f != sys::noFile) sys::closeFile(f);
  }
};

Result<std::unique_ptr<largeFileReader>> largeFileReader::open(const std::string& path) {
  TRY(sys::file opened, sys::openForReading(path));
  std::unique_ptr<largeFileReader> r(new largeFileReader);
  r->p_ = std::make_unique<impl>();
  r->p_->path = path;
  r->p_->f = opened;
  r->p_->before = sys::statusOf(opened);
  r->expected_ = sizeToRead(r->p_->before);
  return r;
}

largeFileReader::~largeFileReader() = default;

Result<size_t> largeFileReader::read(std::span<char> room) {
  impl& m = *p_;
  sys::code err = 0;
  const size_t got = room.empty() ? 0 : sys::readSome(m.f, room.data(), room.size(), err);
  if (err != 0) return fail(sys::errorOf("read", m.path, err));
  m.read += got;
  if (got == 0 && m.before && m.before->regular) {
    const auto after = sys::statusOf(m.f);
    if (!after || after->size != m.before->size || m.read != m.before->size || after->stamp != m.before->stamp) {
      return fail(messageError("in_changed", {m.path}));
    }
  }
  return got;
}

Result<fileData> readLargeFile(const std::string& path) {
  TRY(std::unique_ptr<largeFileReader> r, largeFileReader::open(path));
  fileData d;
  largeString& data = d.bytes_;
  data.reserve(r->expected());
  // Straight into the string's memory up to the size the file had; a file
  // that grew meanwhile is read on to its end through a small buffer.
  for (;;) {
    const size_t used = data.size();
    Result<size_t> got = size_t{0};
    if (used < data.capacity()) {
      data.resize_and_overwrite(data.capacity(), [&](char* p, size_t n) {
        got = r->read(std::span(p + used, n - used));
        return used + (got ? *got : 0);
      });
    } else {
      std::array<char, 1 << 16> buf;
      got = r->read(buf);
      if (got) data.append(buf.data(), *got);
    }
    if (!got) return fail(got.error());
    if (*got == 0) break;
  }
  return d;
}

Result<std::optional<filePieces>> filePieces::open(const std::string& path) {
  TRY(sys::file f, sys::openForReading(path));
  const auto st = sys::statusOf(f);
  if (!st || !st->regular) {
    sys::closeFile(f);
    return std::optional<filePieces>();
  }
  return std::optional<filePieces>(filePieces(path, f, st->size, st->stamp));
}

filePieces::~filePieces() {
  if (f_ != sys::noFile) sys::closeFile(f_);
}

filePieces::filePieces(filePieces&& o) noexcept
    : path_(std::move(o.path_)), f_(std::exchange(o.f_, sys::noFile)), size_(o.size_), stamp_(o.stamp_) {}

Result<size_t> filePieces::readAt(uint64_t offset, char* p, size_t n) const {
  sys::code err = 0;
  const size_t got = sys::readSomeAt(f_, offset, p, n, err);
  if (err != 0) return fail(sys::errorOf("read", path_, err));
  return got;
}

Status filePieces::unchanged() const {
  const auto now = sys::statusOf(f_);
  if (!now || now->size != size_ || now->stamp != stamp_) return fail(messageError("in_changed", {path_}));
  return {};
}

Result<fileData> readStandardInput() {
  TRY(sys::file in, sys::standardInput());
  fileData d;
  // The handle is not wrapped in ownedFile, so standard input is not closed here.
  TRY_STATUS(readInto(in, "standard input", sizeToRead(sys::statusOf(in)), d.bytes_));
  return d;
}

namespace sys {

// Puts off emptying the target until there is something to write. The flag is cleared before the
// attempt, so truncation is tried once only and cannot wipe bytes written later.
int fileBuf::startWriting() {
  if (!truncate_) return 0;
  truncate_ = false;
  const code e = truncateFile(f_);
  if (e != 0 && err_ == 0) err_ = e;
  return e == 0 ? 0 : -1;
}

int fileBuf::flushBuffer() {
  const size_t n = static_cast<size_t>(pptr() - pbase());
  // Flushing an empty buffer must not count as the first write, or it would truncate the file
  // early.
  if (n > 0 && startWriting() != 0) {
    setp(buf_.data(), buf_.data() + buf_.size());
    return -1;
  }
  const code e = writeAll(f_, pbase(), n);
  // The buffer starts afresh even after a failure; the first error is kept in err_ for close().
  setp(buf_.data(), buf_.data() + buf_.size());
  if (e != 0 && err_ == 0) err_ = e;
  return e == 0 ? 0 : -1;
}

fileBuf::int_type fileBuf::overflow(int_type ch) {
  // A successful flush leaves the whole buffer free, so the character that did not fit can be
  // stored.
  if (flushBuffer() != 0) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int fileBuf::sync() { return flushBuffer(); }

// Large pieces go to the file directly instead of through the buffer.
std::streamsize fileBuf::xsputn(const char* s, std::streamsize n) {
  if (static_cast<size_t>(n) < buf_.size()) return std::streambuf::xsputn(s, n);
  // Buffered bytes go out before the large piece to keep the order. startWriting is still needed,
  // since an empty buffer does not trigger it.
  if (flushBuffer() != 0 || startWriting() != 0) return 0;
  if (const code e = writeAll(f_, s, static_cast<size_t>(n)); e != 0) {
    if (err_ == 0) err_ = e;
    return 0;
  }
  return n;
}

}  // namespace sys

// Without a successful or failed close() before it, the output is abandoned: the handle is closed
// first, then discard() runs.
outFile::~outFile() {
  if (!p_ || p_->closed) return;
  sys::closeFile(p_->buf.handle());
  p_->discard();
}

std::ostream& outFile::stream() { return p_->os; }

// Carries out the last flush, the naming, the closing and the replacement in that order, and
// reports the first step that failed.
Status outFile::close() {
  if (p_->closed) return {};
  p_->os.flush();
  p_->closed = true;
  // Covers an output that received no bytes: a pending truncation still has to happen, so that the
  // result is empty.
  p_->buf.startWriting();
  const sys::code werr = p_->buf.error();
  // Naming works through the open handle, so it must come before closeFile; after a write error it
  // is skipped.
  const sys::code nerr =
      werr == 0 && p_->unnamed ? sys::nameTemporary(p_->buf.handle(), p_->target, p_->tmp, p_->cleanup) : 0;
  const sys::code cerr = sys::closeFile(p_->buf.handle());
  Status st;
  if (werr != 0) {
    st = fail(sys::errorOf("write", p_->path, werr));
  } else if (nerr != 0) {
    st = fail(sys::errorOf("link", p_->path, nerr));
  } else if (cerr != 0) {
    st = fail(sys::errorOf("close", p_->path, cerr));
  } else if (!p_->direct) {
    if (const sys::code rerr = sys::replaceFile(p_->tmp, p_->target); rerr != 0) {
      st = fail(sys::errorOf("rename", p_->path, rerr));
    }
  }
  // Any failure discards the output. On success the cleanup entry is dropped only after the
  // replacement, so the temporary file stays registered for as long as it may exist.
  if (!st) {
    p_->discard();
    return st;
  }
  sys::dropCleanup(p_->cleanup);
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp;
  int cleanup = -1;
  sys::code err = 0;
  sys::file f = sys::createTemporary(path, tmp, cleanup, sys::lasting::onDisk, err);
  if (f == sys::noFile) return fail(sys::errorOf("open", path, err));
  // Shared end of each failed step: closes the file if still open, deletes the temporary file and
  // then drops its cleanup entry. Errors name path, not the temporary file.
  auto failWith = [&](std::string_view op, sys::code e) {
    if (f != sys::noFile) sys::closeFile(f);
    sys::unlinkTemporary(tmp);
    sys::dropCleanup(cleanup);
    return fail(sys::errorOf(op, path, e));
  };
  if (const sys::code e = sys::writeAll(f, data.data(), data.size()); e != 0) return failWith("write", e);
  if (const sys::code e = sys::syncFile(f); e != 0) return failWith("sync", e);
  // f is set to noFile before the result is known, so that failWith does not close the same handle
  // again.
  const sys::code closed = sys::closeFile(std::exchange(f, sys::noFile));
  if (closed != 0) return failWith("close", closed);
  if (const sys::code e = sys::replaceFile(tmp, path); e != 0) return failWith("rename", e);
  sys::dropCleanup(cleanup);
  return {};
}

std::optional<std::vector<uint8_t>> parseIPAddress(const std::string& text) {
  unsigned char buf[16];
  for (const size_t size : {size_t{4}, size_t{16}}) {
    if (sys::addressFromText(text, size, buf)) return std::vector<uint8_t>(buf, buf + size);
  }
  return std::nullopt;
}

}  // namespace truvello
