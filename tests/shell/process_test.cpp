// The real binary as a child process: it starts headless, serves, and ends through the
// shutdown sequence on SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "child_process.hpp"
#include "harness/raw_http.hpp"
#include "shell_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test writes a settings file into a temporary config directory, spawns the binary on it, and
// judges the child only from outside: its log and standard error, its health route, its sockets in
// /proc, the files it leaves and its exit code. The settings have to be on disk before the child
// is created. Tests that need the server then take the port from the child's log, and most poll
// the health route before sending a signal. The invalid-port test has no port to find and looks
// for the absence of a listener instead.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL() in SetUp is fatal, so googletest skips the test body and the missing binary is the
    // only error reported.
    if (!fs::exists(binary_path())) FAIL() << "build the lumivane binary first: " << binary_path();
  }

  // Writes the settings file the child will read.
  void write_settings(const config::Settings& s) {
    // This path has to agree with the XDG_CONFIG_HOME that env() hands the child, or the child
    // would start on other settings.
    write_text(tmp.path() / "lumivane" / "settings.json", config::settings_to_file_text(s));
  }

  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> port_variable) {
    // The tests search the child's log for fixed lines, so the log filter is set here and not left
    // to the caller's shell.
    return {{"XDG_CONFIG_HOME", tmp.path().string()},
            {"LUMIVANE_SERVER_PORT", std::move(port_variable)},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"OLLAMA_HOST", std::nullopt},
            {"LOG_FILTER", "info"}};
  }

  // Set up, with both providers at closed ports: the child serves, and asks no one.
  static config::Settings offline_settings() {
    config::Settings s;
    s.setup_complete = true;
    s.ollama_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    s.lmstudio_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    s.api_token = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
    return s;
  }

  static bool healthy(std::uint16_t port) {
    // A refused connection, a failed send and a reply later than 1 s all count as unhealthy, so
    // this can be polled while the server is still coming up and again after it has gone.
    testing::RawConnection c("127.0.0.1", port);
    if (!c.connected() || !c.send(testing::raw_request("GET", "/api/health", {{"Host", "127.0.0.1"}}))) return false;
    auto r = c.read_response(false, 1s);
    return r && r->status == 200 && r->body == R"({"app":"lumivane","ok":true})";
  }

  // The port the child's server bound, from its "listening on" line; none when the child ended
  // or logged none within 20 s. The child binds the port it is given in LUMIVANE_SERVER_PORT;
  // "0" lets the system choose one no other test can take in between.
  static std::optional<std::uint16_t> bound_port(Child& child) {
    static const std::regex line("Lumivane server listening on \\S*:(\\d+)");
    std::optional<std::uint16_t> port;
    // The result of eventually is not used, since `port` itself tells the outcomes apart: a child
    // that ends early stops the polling and leaves it empty.
    eventually(
        [&] {
          std::smatch m;
          const std::string out = child.output();
          if (std::regex_search(out, m, line)) port = static_cast<std::uint16_t>(std::stoul(m[1].str()));
          return port || !child.running();
        },
        20s);
    return port;
  }

  // The TCP ports the process listens on: its socket descriptors matched with the system's
  // table of listening sockets.
  static std::set<std::uint16_t> listening_ports(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    // With an error_code, a process that is already gone gives an empty range here, not an
    // exception.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      // The link target reads like "socket:[12345]", 14 characters: skipping the 8 of the prefix
      // and taking 14 - 9 = 5 leaves the inode 12345 without the bracket.
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::uint16_t> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream in(read_text(table));
      std::string row;
      std::getline(in, row);  // the heading
      while (std::getline(in, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
        // Queues and timer are each one token with a colon inside, which makes the inode the tenth
        // field of the row.
        fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is LISTEN. The address is hexadecimal, so a local field of "0100007F:2253"
        // gives port 0x2253 = 8787. A port found in both tables is kept once.
        if (st == "0A" && inodes.contains(inode))
          ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
      }
    }
    return ports;
  }

  // As a fixture member it outlives the Child objects, which are locals of the test bodies.
  TempDir tmp;
};

// Both rounds share one settings directory, so the SIGINT round starts on what the SIGTERM round
// left. The fake provider and the child are new each time, which keeps the unloads of the rounds
// apart.
TEST_F(Process, AQuitSignalUnloadsBothModelsAndExitsWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    FakeOllama ollama({"m1", "m2"});
    config::Settings s;
    s.setup_complete = true;
    s.ollama_url = ollama.url();
    s.lmstudio_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    s.api_token = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
    write_settings(s);

    Child child(tmp.path(), env("0"));
    const std::optional<std::uint16_t> bound = bound_port(child);
    ASSERT_TRUE(bound) << child.output();
    const std::uint16_t port = *bound;
    ASSERT_NE(port, 0);
    // The wait also ends when the child dies, so a crash fails at the next assertion at once and
    // not after 20 s.
    ASSERT_TRUE(eventually([&] { return healthy(port) || !child.running(); }, 20s)) << child.output();
    ASSERT_TRUE(child.running()) << child.output();
    // The whole set is compared, so an additional listener would fail this as well as a missing
    // one.
    EXPECT_EQ(listening_ports(child.pid()), std::set<std::uint16_t>{port});
    ASSERT_TRUE(
        eventually([&] { return child.output().find("provider discovery finished") != std::string::npos; }, 20s))
        << child.output();
    const std::string log = child.output();
    EXPECT_THAT(log, HasSubstr("Lumivane server listening on http://lumivane.localhost:"));
    EXPECT_THAT(log, HasSubstr("provider discovery finished ollama=true"));
    EXPECT_THAT(log, HasSubstr("running headless"));
    // A browser at the server's root gets the dashboard's entry document.
    {
      // The inner block closes this connection before the quit signal goes out.
      testing::RawConnection c("127.0.0.1", port);
      ASSERT_TRUE(c.send(testing::raw_request("GET", "/", {{"Host", "127.0.0.1:" + std::to_string(port)}})));
      auto index = c.read_response();
      ASSERT_TRUE(index);
      EXPECT_EQ(index->status, 200);
      EXPECT_THAT(index->body, HasSubstr(R"(<div id="boot-shell")"));
    }

    child.signal(sig);
    EXPECT_EQ(child.wait(30s), 0) << child.output();
    // The fake lists its loaded models from a sorted set, which is why m1 is expected before m2.
    EXPECT_THAT(ollama.unloads(), ElementsAre("m1", "m2"));
    EXPECT_FALSE(healthy(port));

    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "lumivane" / "install_id").c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Process, ASecondQuitSignalEndsAShutdownThatWaitsOnAProviderAtOnce) {
  FakeOllama ollama({"m1"});
  // Replaces the handler that FakeOllama installed for this route: the unload request arrives and
  // is recorded, but the child gets no answer.
  ollama.peer.on("POST", "/api/generate").silent();
  config::Settings s;
  s.setup_complete = true;
  s.ollama_url = ollama.url();
  s.lmstudio_enabled = false;
  s.api_token = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";
  write_settings(s);

  Child child(tmp.path(), env("0"));
  const std::optional<std::uint16_t> port = bound_port(child);
  ASSERT_TRUE(port) << child.output();
  ASSERT_TRUE(eventually([&] { return healthy(*port) || !child.running(); }, 20s)) << child.output();
  child.signal(SIGTERM);
  // The shutdown now waits for the unload that the provider never answers.
  ASSERT_TRUE(ollama.peer.wait_for_requests("/api/generate", 1, 20s)) << child.output();
  // Still running here means the first signal has not finished the shutdown, so the exit below
  // belongs to the second one.
  ASSERT_TRUE(child.running()) << child.output();

  child.signal(SIGINT);
  // The code comes from the second signal: 128 + 2 = 130, where SIGTERM would have made it 143.
  // The 2 s limit is what "at once" means here, against 30 s for an ordinary exit.
  EXPECT_EQ(child.wait(2s), 128 + SIGINT) << child.output();
  EXPECT_THAT(child.output(), HasSubstr("received SIGINT again; exiting now"));
}

TEST_F(Process, StartUpRemovesTheTemporaryFilesOfAnInterruptedSave) {
  write_settings(offline_settings());
  const fs::path dir = tmp.path() / "lumivane";
  // Read before the child starts, so the comparison below also notices a start that rewrites the
  // settings.
  const std::string live = read_text(dir / "settings.json");
  write_text(dir / "settings.json.tmp-7c1f2a9e-5b3d-4e6f-8a1b-2c3d4e5f6a7b", live);
  // A neighbour that shares the settings.json prefix but not the tmp- part; it must survive with
  // its content unchanged.
  write_text(dir / "settings.json.bad-20250101T000000Z", "{");

  Child child(tmp.path(), env("0"));
  const std::optional<std::uint16_t> port = bound_port(child);
  ASSERT_TRUE(port) << child.output();
  ASSERT_TRUE(eventually([&] { return healthy(*port) || !child.running(); }, 20s)) << child.output();
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp-7c1f2a9e-5b3d-4e6f-8a1b-2c3d4e5f6a7b"));
  EXPECT_EQ(read_text(dir / "settings.json.bad-20250101T000000Z"), "{");
  EXPECT_EQ(read_text(dir / "settings.json"), live);
  EXPECT_THAT(child.output(), HasSubstr("removed a temporary settings file left by an interrupted save"));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0) << child.output();
}

// One process per settings folder: a second headless start on it ends at once, touching
// nothing there; the first runs on. The start also makes the folder owner-only.
TEST_F(Process, ASecondStartOnTheSameSettingsFolderExitsWithOne) {
  write_settings(offline_settings());
  const fs::path dir = tmp.path() / "lumivane";
  // Widened on purpose, so that the 0700 checked below has to come from the start.
  fs::permissions(dir, fs::perms(0755));

  Child first(tmp.path(), env("0"));
  const std::optional<std::uint16_t> port = bound_port(first);
  ASSERT_TRUE(port) << first.output();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name has the form that a start removes, and the file appears once the first process is up.
  // Its survival shows that the second start gave up before any clean-up.
  const std::string temp_of_a_save = "settings.json.tmp-7c1f2a9e-5b3d-4e6f-8a1b-2c3d4e5f6a7b";
  write_text(dir / temp_of_a_save, "a save of the first process under way");

  // The second child gets a directory of its own here, while env() still points it at the settings
  // folder of the first.
  TempDir logs;
  Child second(logs.path(), env("0"));
  EXPECT_EQ(second.wait(30s), 1) << second.output();
  EXPECT_EQ(second.stderr_text(), "another Lumivane is using " + dir.string() + "\n");
  EXPECT_THAT(second.output(), ::testing::Not(HasSubstr("listening on")));
  EXPECT_TRUE(fs::exists(dir / temp_of_a_save)) << "the second start removed nothing";
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(healthy(*port));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.output();
}

TEST_F(Process, AnInvalidPortVariableLeavesTheProcessUpWithoutAServer) {
  write_settings(offline_settings());

  Child child(tmp.path(), env("abc"));
  // The message as a line of its own on standard error.
  const std::string line = "\nLUMIVANE_SERVER_PORT=\"abc\" is not a valid u16 port number\n";
  // The newline put in front lets the message match even as the very first line, while the pattern
  // still refuses a line with anything before or after the message.
  ASSERT_TRUE(eventually([&] { return ("\n" + child.stderr_text()).find(line) != std::string::npos; }, 20s))
      << child.output();
  // An absence cannot be polled for, so a late exit or a late listener gets 300 ms to show itself
  // before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child.running()) << "the process stays up without its server";
  EXPECT_TRUE(listening_ports(child.pid()).empty()) << "no listener";
  EXPECT_THAT(child.output(), ::testing::Not(HasSubstr("listening on")));
  EXPECT_THAT(child.output(), ::testing::Not(HasSubstr("provider discovery finished")));

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0) << child.output();
}

}  // namespace
}  // namespace lumivane::shell_testing
