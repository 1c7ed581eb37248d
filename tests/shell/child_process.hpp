#pragma once
// The real binary as a child process with a changed environment: its standard output and error
// go to files, its exit code is waited for, and it is killed at the end if it still runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell_fixture.hpp"

extern char** environ;

namespace lumivane::shell_testing {

// The lumivane binary beside the test binary.
inline fs::path binary_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "lumivane"; }

// A child process running the binary with `args` (headless by default) and a changed
// environment; stdout and stderr go to files. Killed at the end if it still runs.
class Child {
 public:
  Child(const fs::path& dir, const std::map<std::string, std::optional<std::string>>& changes,
        std::vector<std::string> args = {"--headless"})
      : out_(dir / "stdout.log"), err_(dir / "stderr.log") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : changes) {
      if (v)
        env[k] = *v;
      else
        env.erase(k);
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string exe = binary_path().string();
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = out_.string();
    const std::string err = err_.string();

    // Emptied here, before the child runs: a test reading them at once sees none of an earlier
    // child's lines.
    std::ofstream(out_, std::ios::trunc);
    std::ofstream(err_, std::ios::trunc);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) ::_exit(126);
      ::dup2(o, 1);
      ::dup2(e, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit code, or none when it has not ended within `timeout` (-1 when a signal ended it).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool running() { return !wait(0ms); }
  std::string stderr_text() const { return read_text(err_); }
  // Log lines (standard output) and standard error together.
  std::string output() const { return read_text(out_) + read_text(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace lumivane::shell_testing
