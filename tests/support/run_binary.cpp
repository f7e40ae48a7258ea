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

// The child's environment: ours without TRUVELLO_API_KEY, then opt.vars.
std::vector<std::string> childEnvironment(const runOptions& opt) {
  std::vector<std::string> vars;
  for (char** p = environ; *p != nullptr; ++p) {
    std::string v(*p);
    std::string name = v.substr(0, v.find('='));
    if (name == "TRUVELLO_API_KEY") continue;
    bool overridden = false;
    for (const auto& [n, value] : opt.vars) overridden = overridden || n == name;
    if (!overridden) vars.push_back(std::move(v));
  }
  for (const auto& [n, value] : opt.vars) vars.push_back(n + "=" + value);
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string programUnderTest() {
  const char* p = std::getenv("TRUVELLO_PROGRAM");
  return p != nullptr && *p != '\0' ? std::string(p) : std::string(TRUVELLO_BINARY);
}

bool testingWindowsProgram() {
  const char* os = std::getenv("TRUVELLO_PROGRAM_OS");
  return os != nullptr && std::string_view(os) == "windows";
}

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
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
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
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) _exit(126);
    if (!opt.dir.empty() && chdir(opt.dir.c_str()) != 0) _exit(126);
    execve(argvp[0], argvp.data(), envpp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  // Both pipes are drained together so that a child filling one cannot block.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int remaining = 2;
  while (remaining > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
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
    r.code = 128 + WTERMSIG(status);
  }
  if (r.code == 127 || r.code == 126) ADD_FAILURE() << "could not start " << program;
  return r;
}

}  // namespace truvello
