// What involves the desktop session: one instance per session (a second start hands over to
// the first) and the opener, which hands addresses to the session's default handlers. Both run
// this binary again as child processes (see main.cpp), on the same screen and session bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "harness/temp_env.hpp"
#include "session_children.hpp"

extern char** environ;

namespace lumivane::platform::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a wait that only catches a hang lasts: a child that starts GTK on a loaded machine
// may take many seconds.
constexpr std::chrono::seconds kHangBound{120};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// This test binary again, in one of its child roles, with output to a file.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& output,
        const std::map<std::string, std::string>& env_changes = {})
      : output_(output) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (auto eq = kv.find('='); eq != std::string_view::npos) {
        env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
      }
    }
    for (const auto& [k, v] : env_changes) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = output.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit code; none when it has not ended within `timeout` (-1 when a signal ended it).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    eventually(
        [&] {
          if (status_) return true;
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  std::string output() const { return lumivane::testing::read_file(output_); }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(Session, ASecondStartHandsOverToTheRunningInstance) {
  lumivane::testing::TempDir tmp;
  const std::string id = "com.kestrelmoor.lumivane.tests.unique" + std::to_string(::getpid());
  Child first({std::string(kInstanceRole), id}, tmp.path() / "first.log");
  ASSERT_TRUE(eventually([&] { return first.output().find(kInstanceReady) != std::string::npos; }, kHangBound))
      << first.output();

  Child second({std::string(kInstanceRole), id}, tmp.path() / "second.log");
  EXPECT_EQ(second.wait(kHangBound), kExitHandedOver) << second.output();
  EXPECT_THAT(second.output(), ::testing::Not(::testing::HasSubstr(kInstanceReady))) << "the second ran no setup";

  // The first heard of it (and ends itself then).
  EXPECT_EQ(first.wait(kHangBound), 0) << first.output();
  EXPECT_THAT(first.output(), ::testing::HasSubstr(kInstanceSecondStart));
}

TEST(Session, InstancesThatAreNotUniqueRunSideBySide) {
  lumivane::testing::TempDir tmp;
  const std::string id = "com.kestrelmoor.lumivane.tests.plural" + std::to_string(::getpid());
  Child first({std::string(kInstanceRole), id, "not-unique"}, tmp.path() / "first.log");
  ASSERT_TRUE(eventually([&] { return first.output().find(kInstanceReady) != std::string::npos; }, kHangBound))
      << first.output();
  Child second({std::string(kInstanceRole), id, "not-unique"}, tmp.path() / "second.log");
  ASSERT_TRUE(eventually([&] { return second.output().find(kInstanceReady) != std::string::npos; }, kHangBound))
      << second.output();
}

TEST(Session, TheOpenerHandsWebMailAndPhoneAddressesToTheDesktopsHandlers) {
  lumivane::testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path config = tmp.path() / "config";
  const fs::path received = tmp.path() / "received.txt";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  // A stand-in browser: it writes the address it was given to a file.
  const fs::path browser = tmp.path() / "fake-browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << received.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(data / "applications" / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                             "x-scheme-handler/http=fake-browser.desktop\n"
                                             "x-scheme-handler/https=fake-browser.desktop\n"
                                             "x-scheme-handler/mailto=fake-browser.desktop\n"
                                             "x-scheme-handler/tel=fake-browser.desktop\n"
                                             "x-scheme-handler/file=fake-browser.desktop\n";
  Child opener({std::string(kOpenerRole), received.string()}, tmp.path() / "opener.log",
               {{"XDG_DATA_HOME", data.string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"XDG_DATA_DIRS", (tmp.path() / "none").string()},
                {"XDG_CONFIG_DIRS", (tmp.path() / "none").string()}});
  EXPECT_EQ(opener.wait(kHangBound), 0) << opener.output();
  // Exactly the web, mail and phone addresses; the file address was refused before the desktop
  // saw it (the stand-in would have taken it too).
  EXPECT_EQ(lumivane::testing::read_file(received),
            "http://localhost:8787\nhttps://example.com/a?b=c\nmailto:someone@example.com\ntel:+15551234567\n");
}

}  // namespace
}  // namespace lumivane::platform::testing
