#pragma once
// The primitives that os_posix.cpp and os_win.cpp each give, and the pieces
// that os_common.cpp builds on them once for both systems. Only the sources
// of the os unit include this header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "os.h"

namespace truvello::sys {

// An open file: a descriptor on POSIX systems, a HANDLE on Windows.
using file = intptr_t;
constexpr file noFile = -1;

// A system error code: errno on POSIX systems, GetLastError's on Windows;
// 0 is no error.
using code = uint32_t;

// "OP PATH: reason", the reason worded alike on both systems.
Error errorOf(std::string_view op, std::string_view path, code c);

// What reading a file needs to know of it. stamp holds the times of its
// last changes: two statuses with other stamps saw the file change.
struct status {
  bool regular = false;
  uint64_t size = 0;
  std::array<int64_t, 4> stamp{};
};
std::optional<status> statusOf(file f);

// An existing file opened for reading. Errors read "open PATH: reason" (a
// folder: "read PATH: is a directory").
Result<file> openForReading(const std::string& path);
// The process's standard input, not to be closed. Errors read
// "read standard input: reason".
Result<file> standardInput();
// Up to n bytes into p; 0 at the end of the file or on a failure, which is
// then in err.
size_t readSome(file f, char* p, size_t n, code& err);
// As readSome, from the byte at offset: threads may read one file so at
// once. Where the file was is not kept (Windows moves it): a file read so is
// read only so.
size_t readSomeAt(file f, uint64_t offset, char* p, size_t n, code& err);
// Writes all of p[0, n); the error of the write that failed.
code writeAll(file f, const char* p, size_t n);
code syncFile(file f);
code closeFile(file f);
// Cuts the file to no bytes.
code truncateFile(file f);

// How long a temporary file must last before it replaces its target.
enum class lasting {
  asWritten,  // closing it is enough
  onDisk,     // every write reaches the disk (where the system has no sync of its own)
};
// A new temporary file beside target, unique to this process, private to
// the user, entered in the cleanup table (its entry in cleanup), its name in
// tmp. noFile with the error in err when none can be made.
file createTemporary(const std::string& target, std::string& tmp, int& cleanup, lasting l, code& err);
// Gives the temporary file f, made without a name, the name tmp beside
// target; a system without such files never calls it.
code nameTemporary(file f, const std::string& target, std::string& tmp, int& cleanup);
// Puts tmp in place of target, replacing it.
code replaceFile(const std::string& tmp, const std::string& target);
// Deletes a temporary file; a failure leaves it behind, which is harmless.
void unlinkTemporary(const std::string& tmp);
// Forgets entry i of the cleanup table and sets i to -1.
void dropCleanup(int& i);

// Memory from the system for allocateLarge; mapLarge throws std::bad_alloc.
void* mapLarge(size_t bytes);
void unmapLarge(void* p, size_t bytes) noexcept;

// The bytes of text as an address of size bytes (4: IPv4, 16: IPv6) into
// out; false when text is not one.
bool addressFromText(const std::string& text, size_t size, unsigned char* out);

// A buffered stream over a file that remembers the first failed write.
class fileBuf : public std::streambuf {
 public:
  explicit fileBuf(file f) : f_(f), buf_(1 << 16) { setp(buf_.data(), buf_.data() + buf_.size()); }
  file handle() const { return f_; }
  code error() const { return err_; }
  // The file's old content goes only when the first byte is written (or at
  // the end, when none is): until then it stays as it was.
  void truncateOnFirstWrite() { truncate_ = true; }
  int startWriting();

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int flushBuffer();
  file f_;
  code err_ = 0;
  bool truncate_ = false;
  std::vector<char> buf_;
};

}  // namespace truvello::sys

namespace truvello {

struct outFile::impl {
  std::string path;      // as the caller named it, for messages
  std::string target;    // the file that the temporary file replaces
  std::string tmp;       // the temporary file's name, once it has one
  bool direct = false;   // written in place
  bool unnamed = false;  // a temporary file without a name until close
  int cleanup = -1;
  sys::fileBuf buf;
  std::ostream os;
  bool closed = false;
  explicit impl(sys::file f) : buf(f), os(&buf) {}
  void discard() {
    if (!tmp.empty()) sys::unlinkTemporary(tmp);
    sys::dropCleanup(cleanup);
  }
};

}  // namespace truvello
