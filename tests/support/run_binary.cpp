/*
 * Runs a program in a forked child with its output on pipes, and collects what it prints and how
 * it ends. Arguments and environment are built before the fork, one poll loop then moves all the
 * data, and the child is reaped only after both output pipes are finished. Environment variables
 * choose the program and tell the helpers whether Windows results are to be expected.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace truvello {

namespace {

// The child's environment: ours without TRUVELLO_API_KEY and without the
// locale variables that choose the language of messages, then opt.vars.
std::vector<std::string> childEnvironment(const runOptions& opt) {
  std::vector<std::string> vars;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string v(*p);
    std::string name = v.substr(0, v.find('='));
    if (name == "TRUVELLO_API_KEY" || name == "LC_ALL" || name == "LC_MESSAGES" || name == "LANG") continue;
    // An inherited variable that opt.vars also names is dropped here, so the child does not get
    // two entries for it.
    bool overridden = false;
    for (const auto& [n, value] : opt.vars) overridden = overridden || n == name;
    if (!overridden) vars.push_back(std::move(v));
  }
  for (const auto& [n, value] : opt.vars) vars.push_back(n + "=" + value);
  return vars;
}

// The result points into strings, which must stay alive and unchanged until execve; the null at
// the end is the terminator execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string programUnderTest() {
  const char* p = std::getenv("TRUVELLO_PROGRAM");
  // A variable that is set but empty counts as unset.
  return p != nullptr && *p != '\0' ? std::string(p) : std::string(TRUVELLO_BINARY);
}

bool testingWindowsProgram() {
  const char* os = std::getenv("TRUVELLO_PROGRAM_OS");
  return os != nullptr && std::string_view(os) == "windows";
}

// 0xC000013A & 0xFF is 0x3A, so 58; with SIGINT as 2 the other case gives 130.
int interruptedExit() { return testingWindowsProgram() ? 0xC000013A & 0xFF : 128 + SIGINT; }

bool writtenPrivate(const std::string& path) {
  if (testingWindowsProgram()) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

runResult runBinary(const std::vector<std::string>& args, const runOptions& opt) {
  runResult r;
  const std::string program = opt.program.empty() ? programUnderTest() : opt.program;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(opt);
  // Made before the fork because the child may not allocate memory.
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);

  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // O_CLOEXEC closes the original ends at exec, while the copies made by dup2 stay open. Otherwise
  // the child would hold the write end of its own input and never see it end.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      (opt.input && pipe2(inPipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = opt.input ? inPipe[0] : open(opt.inputFile.empty() ? "/dev/null" : opt.inputFile.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
    if (!opt.dir.empty() && chdir(opt.dir.c_str()) != 0) _exit(126);
    execve(argvp[0], argvp.data(), envpp.data());
    _exit(127);
  }
  // While this process held these write ends, the reads below would never report end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (opt.input) {
    close(inPipe[0]);
    // A child that stops reading must not block or kill this process.
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
  }

  // The pipes are drained and fed together so that a child filling one, or
  // waiting for its input, cannot block.
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  size_t fed = 0;
  // Nothing to write: closing at once gives the child end of file. poll skips negative
  // descriptors, so -1 marks an end that is closed or was never opened.
  if (opt.input && opt.input->empty()) {
    close(inPipe[1]);
    fds[2].fd = -1;
  }
  // Counts the open output pipes only; input that is still unwritten does not keep the loop going.
  int remaining = 2;
  while (remaining > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n =
          (fds[2].revents & POLLOUT) != 0 ? write(fds[2].fd, opt.input->data() + fed, opt.input->size() - fed) : -1;
      // A short write moves fed forward and the rest follows in a later round. A full pipe
      // (EAGAIN) is tried again, while an error such as EPIPE ends the feeding.
      if (n > 0) fed += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == opt.input->size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also leads to the read, which then returns 0 and closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --remaining;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by signal 9 gives 137.
    r.code = 128 + WTERMSIG(status);
  }
  // The child leaves with 126 when its setup fails and 127 when execve does; a program that itself
  // exits with either also fails the test.
  if (r.code == 127 || r.code == 126) ADD_FAILURE() << "could not start " << program;
  return r;
}

}  // namespace truvello
