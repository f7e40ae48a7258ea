#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <vector>

namespace truvello {

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
  int_type overflow(int_type ch) override {
    if (flushBuffer() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return flushBuffer(); }

 private:
  int flushBuffer() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (err_ == 0) err_ = errno;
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

struct outFile::impl {
  std::string path;
  fdBuf buf;
  std::ostream os;
  bool closed = false;
  impl(std::string p, int fd) : path(std::move(p)), buf(fd), os(&buf) {}
};

Result<std::unique_ptr<outFile>> outFile::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  std::unique_ptr<outFile> f(new outFile());
  f->p_ = std::make_unique<impl>(path, fd);
  return f;
}

outFile::~outFile() {
  if (p_ && !p_->closed) ::close(p_->buf.fd());
}

std::ostream& outFile::stream() { return p_->os; }

Status outFile::close() {
  if (p_->closed) return {};
  p_->os.flush();
  p_->closed = true;
  int werr = p_->buf.error();
  int rc = ::close(p_->buf.fd());
  int cerr = errno;
  if (werr != 0) return fail(osError("write", p_->path, werr));
  if (rc != 0) return fail(osError("close", p_->path, cerr));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", tmp, errno));
  // A temporary file left over by an interrupted save keeps its old mode
  // when it is reopened: the new content must still be private.
  if (::fchmod(fd, 0600) != 0) {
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

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

bool stderrIsTerminal() { return ::isatty(2) == 1; }

}  // namespace truvello
