/*
 * Forks a child that redirects its standard streams, optionally mounts a tmpfs and changes user,
 * then replaces itself with the program under test. The argument and environment arrays are built
 * before the fork, because the child must not allocate. Its setup failures reach the caller only
 * as exit codes through exitOf: 125 for the namespace or mount, 126 for other steps, 127 when
 * execve fails.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/run_binary.h"

extern char** environ;

namespace truvello {

pid_t spawnBinary(const std::vector<std::string>& args, const spawnOptions& opt) {
  std::vector<std::string> argv{programUnderTest()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (char** p = environ; *p != nullptr; ++p) {
    // The 17 characters include the equals sign, so TRUVELLO_API_KEY_X=1 would be kept.
    if (std::strncmp(*p, "TRUVELLO_API_KEY=", 17) != 0) envs.emplace_back(*p);
  }
  for (const auto& [n, v] : opt.vars) envs.push_back(n + "=" + v);
  std::vector<char*> argvp, envp;
  // These pointers reach into argv and envs, which must not change from here on.
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto& v : envs) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls between fork and exec.
  int in = ::open("/dev/null", O_RDONLY);
  int out = -1;
  if (opt.outToClosedPipe) {
    int ends[2];
    if (::pipe(ends) == 0) {
      ::close(ends[0]);
      // With its only reader closed, writing to this end raises SIGPIPE, or gives EPIPE where that
      // is ignored.
      out = ends[1];
    }
  } else {
    out = ::open(opt.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  int err = ::open(opt.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  // As a shell starts a program: SIGPIPE as the system sets it, whatever
  // this process does with it.
  ::signal(SIGPIPE, SIG_DFL);
  if (!opt.tinyFs.empty()) {
    // Making the mounts private first keeps the tmpfs from spreading back to the parent's
    // namespace. This has to precede the user change, which can drop the right to mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", opt.tinyFs.c_str(), "tmpfs", 0, opt.tinyFsOptions.c_str()) != 0) {
      ::_exit(noNamespace);
    }
  }
  if (opt.asUser >= 0) {
    const auto id = static_cast<uid_t>(opt.asUser);
    // The user goes last: once root is given up, the groups can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(126);
  }
  // Coming after the mount, this can enter a directory on the new tmpfs. An empty dir fails, so
  // callers must set it.
  if (::chdir(opt.dir.c_str()) != 0) ::_exit(126);
  ::execve(argvp[0], argvp.data(), envp.data());
  ::_exit(127);
}

int exitOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace truvello
