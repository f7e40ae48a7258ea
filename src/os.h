#pragma once
// What the program needs of the operating system, in one place: whole-file
// reading, file identity, files created with permission 0600 and put in place
// only when complete, atomic replacement, locks, deletion, interruption,
// terminal detection, the console streams and the command line, waiting on
// sockets and reading IP address literals. os_posix.cpp implements it for
// POSIX systems and os_win.cpp for Windows; what both do alike is written
// once in os_common.cpp, on the few primitives (os_common.h) that each of
// them gives. No other source includes a system header. Paths are UTF-8 on
// every system.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "large.h"

namespace truvello {

// The whole content of the file. Errors read "open PATH: reason" or
// "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// The whole content of a file that may be big, in the program's own memory:
// a run decides on the bytes it read, and keeps them, whatever happens to the
// file afterwards. A regular file that another program changes while it is
// being read (its size or time of change moves, or the read comes up short)
// gives "PATH changed while it was being read"; other errors as readFile's.
class fileData {
 public:
  fileData() = default;
  // Content that the program made itself (a file converted to UTF-8).
  explicit fileData(largeString bytes) : bytes_(std::move(bytes)) {}
  std::string_view view() const { return bytes_; }

 private:
  friend Result<fileData> readLargeFile(const std::string& path);
  friend Result<fileData> readStandardInput();
  largeString bytes_;
};
Result<fileData> readLargeFile(const std::string& path);

// A file read as readLargeFile reads it, a piece at a time into the caller's
// memory: for a reader that follows the reading.
class largeFileReader {
 public:
  // Errors: readLargeFile's of opening the file.
  static Result<std::unique_ptr<largeFileReader>> open(const std::string& path);
  ~largeFileReader();
  largeFileReader(const largeFileReader&) = delete;
  largeFileReader& operator=(const largeFileReader&) = delete;

  // The size of the file when it was opened; 0 for one that is no regular
  // file.
  size_t expected() const { return expected_; }
  // Up to room.size() next bytes of the file into room; 0 at its end, once
  // every byte is read. Errors: "read PATH: reason"; at the end, readLargeFile's
  // "changed while it was being read".
  Result<size_t> read(std::span<char> room);

 private:
  largeFileReader() = default;
  struct impl;
  std::unique_ptr<impl> p_;
  size_t expected_ = 0;
};

// All of standard input, a pipe or a redirected file, as bytes. Errors read
// "read standard input: reason".
Result<fileData> readStandardInput();

// A regular file read a piece at a time, from any place and by several
// threads at once, into the reader's own memory: for a reader that keeps
// what it makes of the bytes rather than the bytes. Its errors are worded
// as readLargeFile's.
class filePieces {
 public:
  // The file, or nullopt when path is no regular file (read it whole
  // then). Errors: "open PATH: reason".
  static Result<std::optional<filePieces>> open(const std::string& path);
  ~filePieces();
  filePieces(filePieces&& o) noexcept;
  filePieces& operator=(filePieces&&) = delete;
  filePieces(const filePieces&) = delete;
  filePieces& operator=(const filePieces&) = delete;

  // Its size when it was opened.
  uint64_t size() const { return size_; }
  // Up to n bytes from offset into p; 0 at the end. Errors: "read PATH:
  // reason".
  Result<size_t> readAt(uint64_t offset, char* p, size_t n) const;
  // "PATH changed while it was being read" when its size or time of change
  // is no longer what it was when opened.
  Status unchanged() const;

 private:
  filePieces(std::string path, intptr_t f, uint64_t size, std::array<int64_t, 4> stamp)
      : path_(std::move(path)), f_(f), size_(size), stamp_(stamp) {}
  std::string path_;
  intptr_t f_;
  uint64_t size_;
  std::array<int64_t, 4> stamp_;
};

// Whether both paths name the same file (device and inode). False when
// either status cannot be read.
bool sameFile(const std::string& a, const std::string& b);

// Whether a status of the path can be read.
bool fileExists(const std::string& path);

// The file that writing to path reaches: path itself, or, when its last
// component is a symbolic link, the file that the link leads to (followed
// link by link, so that a link to a file not made yet leads to where it
// will be). A link that cannot be read, or a chain too deep, gives path.
std::string writtenPath(const std::string& path);

// Whether a and b reach one file: the same file by identity (sameFile), or,
// once symbolic links are followed (writtenPath), the same name in the same
// folder by the folder's identity, which also covers files that do not exist
// yet. Names are compared as the system compares them (without case on
// Windows). False for an empty path.
bool sameLocation(const std::string& a, const std::string& b);

// A file being written. A regular file (or one that does not exist yet) is
// written to a new temporary file beside it, private to the user (0600), that
// close() renames over it once complete: until then, and whenever writing
// fails or the program is interrupted, the old file stays as it was and the
// temporary file goes. A device or a pipe (/dev/stdout, /dev/full) is written
// directly. Writes go through a buffer; close() reports a failure of a write,
// the last flush, the close or the rename, naming path.
class outFile {
 public:
  static Result<std::unique_ptr<outFile>> create(const std::string& path);
  ~outFile();  // without close(): the temporary file goes, the old file stays
  std::ostream& stream();
  Status close();

 private:
  outFile() = default;
  struct impl;
  std::unique_ptr<impl> p_;
};

// Replaces the file at path with data: a temporary file beside it, unique to
// this process (0600), flushed to disk and renamed over the old one, so that
// a crash leaves either the old or the new content. Errors name path.
Status writeFileAtomic(const std::string& path, std::string_view data);

// An exclusive lock on the file at path (created 0600 when missing), held
// until the object goes: it then removes the file and lets go. The system
// drops the lock when the process ends in any way, so a killed run never
// blocks the next one; a file left by a killed run is simply taken over.
class fileLock {
 public:
  // The lock; nullptr when another process holds it. A path that is a
  // symbolic link is refused, never followed: the lock file would be made
  // wherever the link leads. Errors: "open PATH: reason", "lock PATH: reason".
  static Result<std::unique_ptr<fileLock>> tryAcquire(const std::string& path);
  // An exclusive lock on an existing file itself, by its identity: any name
  // of the file (a hard link, a symbolic link) meets it. The file is neither
  // made nor removed, and stays readable and replaceable; a missing file
  // gives a lock that holds nothing. nullptr when another process holds it.
  // Errors: "open PATH: reason", "lock PATH: reason".
  static Result<std::unique_ptr<fileLock>> tryAcquireExisting(const std::string& path);
  ~fileLock();
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

 private:
  fileLock() = default;
  struct impl;  // what each system holds, in its own source
  std::unique_ptr<impl> p_;
};

// From now on SIGINT, SIGTERM and SIGHUP remove the temporary files being
// written and the locks held (see outFile, writeFileAtomic, fileLock), then
// end the process as the signal would. A second signal during that ends it
// at once.
void removeTemporaryFilesOnInterrupt();

// From now on a write to a pipe whose reader has gone fails with "broken
// pipe", which the writer reports, instead of ending the process without a
// word (SIGPIPE). On Windows such a write fails that way already.
void brokenPipesFailWrites();

// While one lives, SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break
// and the closing of the console) are held instead of ending the process:
// for the moment between paying for something and recording it. When the
// last one goes, a held signal ends the process as
// removeTemporaryFilesOnInterrupt says. A second signal while one is held
// ends the process at once.
class interruptHold {
 public:
  interruptHold();
  ~interruptHold();
  interruptHold(const interruptHold&) = delete;
  interruptHold& operator=(const interruptHold&) = delete;
};

// Whether a signal is held (see interruptHold): work under the hold should
// stop as soon as it can, without retrying.
bool interruptHeld();

// Deletes the file; a file that does not exist is no error.
Status removeFile(const std::string& path);

// Blocks while a holds old (it may also return early: callers check again);
// wakeOne wakes a thread blocked on a. What std::atomic's wait and
// notify_one do, except that the libstdc++ of mingw-w64 (GCC 12), having no
// futex, builds them on a shared condition variable that can lose a wake-up
// and leave a waiter asleep for ever.
void waitWhile(const std::atomic<size_t>& a, size_t old);
void wakeOne(std::atomic<size_t>& a);

// "es" when the user's language is Spanish, else "en". POSIX systems take
// the first of LC_ALL, LC_MESSAGES and LANG that getenv gives as set;
// Windows takes the user's interface language.
std::string userLanguage(const std::function<std::string(const std::string&)>& getenv);

// Whether standard error is a terminal.
bool stderrIsTerminal();

// The width in characters of the terminal (console window) that standard
// output is; 0 when it is not one or its width cannot be read.
size_t stdoutTerminalWidth();

// The character that separates the cells of a CSV file for the user's
// spreadsheet program: on Windows the list separator of the user's regional
// settings, when it is one ASCII punctuation character or TAB other than a
// quote; nothing when it is not, and on other systems.
std::optional<char> userListSeparator();

// Whether the program runs in a console window made for it alone, which
// closes the moment it ends, and can read the keyboard there: on Windows, a
// program opened from Explorer. Never on POSIX systems.
bool consoleWindowOfItsOwn();

// Waits until Enter is pressed in the console, or its input ends.
void waitForEnter();

// The process's standard output and standard error (unbuffered), taking
// UTF-8 text. A file or a pipe receives the bytes unchanged, "\n" as the line
// end; a Windows console receives the text as UTF-16, which it shows
// correctly whatever its code page.
std::ostream& standardOutput();
std::ostream& standardError();

// The program's arguments after its name, as UTF-8, whatever the system's
// code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Makes sockets usable in this process (Windows needs that before the first
// lookup or connection); safe to call more than once and from any thread.
void startSockets();

// A socket to wait on, and what it became ready for.
struct socketWatch {
  uint64_t handle = 0;  // the system's socket handle
  bool read = false, write = false;
  bool readable = false, writable = false;  // set by waitForSockets; an error or hang-up reads as readable
};
// Waits until one of the sockets is ready or timeoutMs passes. Returns the
// number ready; 0 on a time-out or an interrupted wait; -1 on another error.
int waitForSockets(std::span<socketWatch> sockets, int timeoutMs);

// The bytes of an IP address literal: 4 for IPv4 ("127.0.0.1"), 16 for IPv6
// ("::1"); none when text is neither.
std::optional<std::vector<uint8_t>> parseIPAddress(const std::string& text);

}  // namespace truvello
