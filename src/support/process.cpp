/*
 * Starts a program with posix_spawnp, collects its two output streams through pipes and turns the
 * way it ended into one number. run_tool prepares the pipes, descriptors and signal settings,
 * spawns, polls the read ends until both streams finish, and then reaps the child. Both streams
 * are drained in one loop because a child stuck writing to one full pipe would never finish the
 * other.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

extern char** environ;

namespace lumivane::support {

namespace {

std::string error_text(int err) { return std::system_category().message(err); }

// Closes the ends still open on every return path; -1 marks an end that is unset or already
// closed.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

support::Result<ToolOutput> run_tool(const std::vector<std::string>& argv, std::size_t max_bytes) {
  if (argv.empty() || argv[0].empty()) return support::fail(error_text(ENOENT));
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::fail(error_text(errno));
  out.read = fds[0];
  out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return support::fail(error_text(errno));
  err.read = fds[0];
  err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipes are close-on-exec, but dup2 leaves that flag off the copies, so of these pipes the
  // child keeps only descriptors 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // The child starts with no blocked signals and default dispositions, whatever this process
  // blocks or ignores (its signal thread blocks SIGINT and SIGTERM, SIGPIPE is ignored).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> store(argv);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, store[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  // A write end left open here would keep the reads below from ever seeing end of file. The -1
  // stops the destructor from closing the number again.
  out.write = -1;
  ::close(err.write);
  err.write = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return support::fail(error_text(rc));

  ToolOutput result;
  pollfd polls[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        polls[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      // With max_bytes 10, 8 bytes held and 5 read, 2 are appended; a full sink takes 0.
      sink.append(buf, std::min(static_cast<std::size_t>(n), max_bytes - std::min(max_bytes, sink.size())));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return support::fail(error_text(errno));
  }
  // A child ended by signal 9 gives 128 + 9 = 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

}  // namespace lumivane::support
