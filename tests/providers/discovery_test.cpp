// Provider discovery against scripted fake Ollama and LM Studio servers on loopback.
#include "providers/discovery.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::providers::discovery {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::closed_port;
using lumivane::testing::FakePeer;
using lumivane::testing::Reply;
using Strings = std::vector<std::string>;

// The smallest tag list that the probe takes for Ollama's: what counts is a "models" key, since a
// body with "data" in its place is refused below.
constexpr const char* kTags = R"({"models":[{"name":"llama3:latest","size":1}]})";

// Builds an address on a port that nothing listens on, so a connection there should be refused at
// once instead of running into a time limit.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// Whether something answers TCP connections on 127.0.0.1:port (a real provider on this machine
// would make "not found" impossible to observe at the default addresses).
bool loopback_port_open(std::uint16_t port) {
  // Without a socket the question cannot be answered, and the port is reported as closed, so the
  // calling test runs instead of being skipped.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address have to be in network byte order.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect is fine on loopback, where the answer comes at once. Success means that
  // something is listening; the result is kept so that the socket can be closed before returning.
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// Makes the peer pass both Ollama checks. The version is pasted into the JSON unescaped, so it
// must not contain quotes or backslashes.
void script_ollama(FakePeer& peer, std::string version = "0.5.7") {
  peer.on("GET", "/api/version").json(200, R"({"version":")" + version + R"("})");
  peer.on("GET", "/api/tags").json(200, kTags);
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // The task can be moved but not copied, and it does its work only while block_on drives it.
    return rt.block_on(std::move(task));
  }

  // Builds a new client for each probe, with the real discovery limit of 1500 ms in total.
  std::optional<ProbeHit> probe_ollama(const std::string& base) {
    return run(probe_ollama_at(discovery_client(), base));
  }
  std::optional<ProbeHit> probe_lmstudio(const std::string& base) {
    return run(probe_lmstudio_at(discovery_client(), base));
  }

  runtime::Runtime rt;
};

// ---- candidates --------------------------------------------------------------------------

TEST(DiscoveryCandidates, OllamaCandidatesFromHintAndOllamaHost) {
  const Strings defaults{"http://127.0.0.1:11434", "http://localhost:11434"};
  const struct {
    std::string hint;
    std::optional<std::string> ollama_host;
    Strings expected;
  } cases[] = {
      {"", std::nullopt, defaults},
      {"http://127.0.0.1:11434/", std::nullopt, defaults},
      {"  http://localhost:11434//\n", std::nullopt, {"http://localhost:11434", "http://127.0.0.1:11434"}},
      {"gpu-box:11434", std::nullopt, {"http://gpu-box:11434", "http://127.0.0.1:11434", "http://localhost:11434"}},
      {"https://gpu-box/", std::nullopt, {"https://gpu-box", "http://127.0.0.1:11434", "http://localhost:11434"}},
      // Only lower-case schemes count as schemes; no port is ever added.
      {"HTTP://gpu-box", std::nullopt, {"http://HTTP://gpu-box", "http://127.0.0.1:11434", "http://localhost:11434"}},
      {" \t/// ", std::nullopt, defaults},
      {"\u00a0\u3000", std::nullopt, defaults},
      // OLLAMA_HOST comes after the hint and is appended even when it repeats it.
      {"10.0.0.5:11434",
       "10.0.0.5:11434",
       {"http://10.0.0.5:11434", "http://10.0.0.5:11434", "http://127.0.0.1:11434", "http://localhost:11434"}},
      {"", " 0.0.0.0:9000/ ", {"http://0.0.0.0:9000", "http://127.0.0.1:11434", "http://localhost:11434"}},
      {"", "https://remote", {"https://remote", "http://127.0.0.1:11434", "http://localhost:11434"}},
      {"", "127.0.0.1:11434", {"http://127.0.0.1:11434", "http://localhost:11434"}},
      {"", "http://localhost:11434", {"http://localhost:11434", "http://127.0.0.1:11434"}},
      {"", "   ", defaults},
      {"", "", defaults},
      {"", std::string("bad\xff"), defaults},  // not valid text: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("hint '" + c.hint + "' OLLAMA_HOST '" + c.ollama_host.value_or("<unset>") + "'");
    std::optional<std::string_view> host;
    // The view points into the table, which lives until the end of the test. An unset variable
    // stays distinct from an empty one.
    if (c.ollama_host) host = *c.ollama_host;
    EXPECT_EQ(ollama_candidate_urls_with_hint(c.hint, host), c.expected);
  }
}

TEST(DiscoveryCandidates, LmStudioCandidatesFromHint) {
  const Strings defaults{"http://127.0.0.1:1234", "http://localhost:1234"};
  const struct {
    std::string hint;
    Strings expected;
  } cases[] = {
      {"", defaults},
      {"http://127.0.0.1:1234///", defaults},
      {"http://localhost:1234", {"http://localhost:1234", "http://127.0.0.1:1234"}},
      {" lab:1234/ ", {"http://lab:1234", "http://127.0.0.1:1234", "http://localhost:1234"}},
      {"https://lab/x/", {"https://lab/x", "http://127.0.0.1:1234", "http://localhost:1234"}},
      {"//", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("hint '" + c.hint + "'");
    EXPECT_EQ(lmstudio_candidate_urls_with_hint(c.hint), c.expected);
  }
}

TEST(DiscoveryCandidates, EnvironmentOverloadReadsOllamaHost) {
  const char* saved = std::getenv("OLLAMA_HOST");
  // The value is copied before the variable is changed, because the pointer from getenv may no
  // longer be valid after setenv.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("OLLAMA_HOST", "envhost:7000", 1);
  EXPECT_EQ(ollama_candidate_urls_with_hint(""),
            (Strings{"http://envhost:7000", "http://127.0.0.1:11434", "http://localhost:11434"}));
  ::unsetenv("OLLAMA_HOST");
  // With the variable gone, the overload must read the environment again and not reuse the value
  // of the earlier call.
  EXPECT_EQ(ollama_candidate_urls_with_hint(""), (Strings{"http://127.0.0.1:11434", "http://localhost:11434"}));
  // Nothing to do if the variable was unset at the start, since it has just been removed. Other
  // tests in the same process see the environment as it was.
  if (restore) ::setenv("OLLAMA_HOST", restore->c_str(), 1);
}

TEST(DiscoveryCandidates, ClientHasOnlyTheTotalLimit) {
  // The client is kept in a named variable because the options are used through a reference below.
  const http::Client client = discovery_client();
  const auto& o = client.options();
  // Without a separate connect limit, the 1500 ms cover connecting and reading together.
  EXPECT_EQ(o.total_timeout, std::optional<std::chrono::milliseconds>(1500ms));
  EXPECT_FALSE(o.connect_timeout.has_value());
  EXPECT_TRUE(o.default_headers.empty());
}

// ---- probes ------------------------------------------------------------------------------

TEST_F(Discovery, OllamaProbeChecksVersionThenTags) {
  // Either check is enough for a hit: a "version" key in the version reply, or a "models" list in
  // the tags reply. Both are made, and if the version check passed, /api/version is asked once
  // more for the text. So "version passes, tags 404" shows three requests and "version 404, tags
  // pass" only two, with no version reported.
  const struct {
    const char* name;
    int version_status;
    std::string version_body;
    int tags_status;
    std::string tags_body;
    bool found;
    std::optional<std::string> version;
    Strings paths;
  } cases[] = {
      {"both pass",
       200,
       R"({"version":"0.5.7"})",
       200,
       kTags,
       true,
       "0.5.7",
       {"/api/version", "/api/tags", "/api/version"}},
      {"version 404, tags pass", 404, "", 200, R"({"models":[]})", true, std::nullopt, {"/api/version", "/api/tags"}},
      {"version passes, tags 404",
       200,
       R"({"version":"1.0"})",
       404,
       "",
       true,
       "1.0",
       {"/api/version", "/api/tags", "/api/version"}},
      {"version key not text",
       200,
       R"({"version":7})",
       500,
       "",
       true,
       std::nullopt,
       {"/api/version", "/api/tags", "/api/version"}},
      {"version null counts as a key",
       200,
       R"({"version":null})",
       404,
       "",
       true,
       std::nullopt,
       {"/api/version", "/api/tags", "/api/version"}},
      {"no version key, tags not a tag list",
       200,
       R"({"v":"1"})",
       200,
       R"({"data":[]})",
       false,
       std::nullopt,
       {"/api/version", "/api/tags"}},
      {"bodies not JSON", 200, "version 1.0", 200, "<html>", false, std::nullopt, {"/api/version", "/api/tags"}},
      {"version array", 200, R"(["version"])", 404, "", false, std::nullopt, {"/api/version", "/api/tags"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so the recorded paths contain nothing from the case before.
    FakePeer peer;
    peer.on("GET", "/api/version").json(c.version_status, c.version_body);
    peer.on("GET", "/api/tags").json(c.tags_status, c.tags_body);
    // The two slashes must be gone both from the requests and from the base URL of the hit.
    auto hit = probe_ollama(peer.url() + "//");
    // Stops the test on a mismatch; the block below then handles only the cases where a hit is
    // expected.
    ASSERT_EQ(hit.has_value(), c.found);
    if (hit) {
      EXPECT_EQ(hit->base_url, peer.url());
      EXPECT_EQ(hit->version, c.version);
    }
    Strings paths;
    for (const auto& r : peer.requests()) paths.push_back(r.path);
    // Comparing the full list checks the order of the requests and that no further ones were sent.
    EXPECT_EQ(paths, c.paths);
  }
}

TEST_F(Discovery, OllamaProbeOfUnreachableAddressFindsNothing) {
  EXPECT_FALSE(probe_ollama(refused_url()).has_value());
  // An address without a host must end as "nothing found" and not as an exception out of the
  // probe.
  EXPECT_FALSE(probe_ollama("http://").has_value());
}

TEST_F(Discovery, LmStudioProbeAcceptsAny2xxOnEitherPath) {
  // The second path is asked only if the first did not answer with a 2xx status, so the first case
  // records a single request. 204 is there to show that success is not limited to 200.
  const struct {
    const char* name;
    int v1_status;
    int api_status;
    bool found;
    Strings paths;
  } cases[] = {
      {"v1 answers", 200, 404, true, {"/v1/models"}},
      {"only the native path answers", 404, 204, true, {"/v1/models", "/api/v1/models"}},
      {"neither", 500, 401, false, {"/v1/models", "/api/v1/models"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    // The status alone decides; a body that is not JSON must not spoil the hit.
    peer.on("GET", "/v1/models").text(c.v1_status, "not even JSON");
    peer.on("GET", "/api/v1/models").text(c.api_status, "");
    auto hit = probe_lmstudio(peer.url() + "/");
    ASSERT_EQ(hit.has_value(), c.found);
    if (hit) {
      EXPECT_EQ(hit->base_url, peer.url());
      // LM Studio hits carry no version, which the discovery reply writes as null.
      EXPECT_FALSE(hit->version.has_value());
    }
    Strings paths;
    for (const auto& r : peer.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, c.paths);
  }
  EXPECT_FALSE(probe_lmstudio(refused_url()).has_value());
}

// ---- discovery ---------------------------------------------------------------------------

TEST_F(Discovery, FindsBothProvidersAtTheHintsWithoutSendingATokenAndWritesTheReply) {
  FakePeer ollama_peer;
  FakePeer lmstudio_peer;
  // The tags route scripted here is replaced just below; the version route stays as it is.
  script_ollama(ollama_peer, "0.6.0");
  // Ollama's first answer waits until LM Studio has been asked: both searches run at once.
  ollama_peer.on("GET", "/api/tags").handle([&lmstudio_peer](const lumivane::testing::RecordedRequest&) {
    // The handler holds its answer until the other server has seen a request, for two seconds at
    // most.
    return lmstudio_peer.wait_for_requests("/v1/models", 1, 2000ms) ? Reply::json(200, kTags) : Reply::json(500, "");
  });
  lmstudio_peer.on("GET", "/v1/models").json(200, R"({"data":[]})");

  auto result = run(discover_providers_with_hints(discovery_client(), " " + ollama_peer.url() + "/ ",
                                                  lmstudio_peer.url().substr(7) /* no scheme */, std::nullopt));

  // The whole reply is compared as text, which fixes the order of the keys and the null version
  // for LM Studio. The URLs are the cleaned ones, not the hints as given.
  EXPECT_EQ(json::to_json(result), R"({"ollama":{"found":true,"url":")" + ollama_peer.url() +
                                       R"(","version":"0.6.0"},"lmstudio":{"found":true,"url":")" +
                                       lmstudio_peer.url() + R"(","version":null}})");
  for (const auto* peer : {&ollama_peer, &lmstudio_peer}) {
    for (const auto& r : peer->requests()) EXPECT_FALSE(r.has_header("Authorization")) << r.path;
  }
}

TEST_F(Discovery, EarliestAnsweringCandidateWinsEvenWhenALaterOneIsFaster) {
  // Two loopback addresses keep the servers apart by host and not just by port.
  FakePeer hinted("127.0.0.1");
  FakePeer from_env("127.0.0.2");
  script_ollama(from_env, "env");
  script_ollama(hinted, "hinted");
  // The configured address answers only once OLLAMA_HOST's address has been asked: the probes
  // run at the same time, and the later candidate answers first yet does not win.
  hinted.on("GET", "/api/version").handle([&from_env](const lumivane::testing::RecordedRequest&) {
    // The probe asks for the version a second time to read its text. By then the other server has
    // its request, so the second wait returns at once.
    return from_env.wait_for_requests("/api/version", 1, 2000ms) ? Reply::json(200, R"({"version":"hinted"})")
                                                                 : Reply::json(500, "{}");
  });
  // Leaves the version check as the hinted server's one way to pass. If the probes ran one after
  // another, its wait of 2000 ms would outlast the client's 1500 ms, the check would fail, and the
  // OLLAMA_HOST address would win.
  hinted.on("GET", "/api/tags").json(404, "");

  auto both = run(discover_ollama(discovery_client(), hinted.url(), from_env.url()));
  EXPECT_TRUE(both.found);
  EXPECT_EQ(both.url, hinted.url());
  EXPECT_EQ(both.version, "hinted");

  // The configured address does not answer: OLLAMA_HOST's address wins over the defaults.
  auto env_only = run(discover_ollama(discovery_client(), refused_url(), from_env.url()));
  EXPECT_TRUE(env_only.found);
  // The refused first candidate costs nothing but its place: the next one in order is taken, ahead
  // of both default addresses.
  EXPECT_EQ(env_only.url, from_env.url());
  EXPECT_EQ(env_only.version, "env");
}

TEST_F(Discovery, OllamaHostRepeatingTheHintGivesTheSameResult) {
  FakePeer peer;
  script_ollama(peer);
  // Without the scheme the two inputs differ as text but become the same URL once cleaned.
  const std::string no_scheme = peer.url().substr(std::string("http://").size());

  auto result = run(discover_ollama(discovery_client(), peer.url(), no_scheme));
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.url, peer.url());
  EXPECT_EQ(result.version, "0.5.7");
  // Each probe asks for the tags once, so two requests mean that the repeated candidate was not
  // removed from the list.
  EXPECT_EQ(peer.count("/api/tags"), 2u);  // both copies were probed
}

TEST_F(Discovery, NothingAnsweringIsReportedAsNotFound) {
  // The default addresses are candidates whatever the hints say, so a provider running on this
  // machine would be found and the expected reply could not occur.
  if (loopback_port_open(11434) || loopback_port_open(1234)) {
    GTEST_SKIP() << "a provider is listening at a default address on this machine";
  }
  FakePeer not_ollama;  // answers, but not as either provider
  auto result = run(discover_providers_with_hints(discovery_client(), not_ollama.url(), refused_url(), std::nullopt));
  EXPECT_EQ(json::to_json(result), R"({"ollama":{"found":false,"url":null,"version":null},)"
                                   R"("lmstudio":{"found":false,"url":null,"version":null}})");
  // Neither check passed, so there is no second request for the version, and a single probe asks
  // each path once.
  EXPECT_EQ(not_ollama.count("/api/version"), 1u);
  EXPECT_EQ(not_ollama.count("/api/tags"), 1u);
}

// ---- settings follow what was found ------------------------------------------------------

TEST(DiscoverySettings, UrlsFollowWhatWasFound) {
  const ProviderDiscovery ollama_at_localhost{true, "http://localhost:11434", "0.5.7"};
  const ProviderDiscovery lmstudio_at_lab{true, "http://lab:1234", std::nullopt};
  const ProviderDiscovery not_found{};
  // A result can claim success and still have no URL. It must then be treated like "not found", or
  // the configured address would be lost.
  const ProviderDiscovery found_without_url{true, std::nullopt, std::nullopt};

  const struct {
    const char* name;
    bool setup_complete;
    std::string ollama_url;
    std::string lmstudio_url;
    DiscoveryResult result;
    std::string expected_ollama;
    std::string expected_lmstudio;
    bool changed;
  } cases[] = {
      {"before setup any address is replaced",
       false,
       "http://elsewhere:1",
       "http://x:2",
       {ollama_at_localhost, lmstudio_at_lab},
       "http://localhost:11434",
       "http://lab:1234",
       true},
      {"after setup a default is replaced",
       true,
       "http://127.0.0.1:11434",
       "http://localhost:1234",
       {ollama_at_localhost, lmstudio_at_lab},
       "http://localhost:11434",
       "http://lab:1234",
       true},
      {"after setup a default with slashes is replaced",
       true,
       "http://127.0.0.1:11434//",
       "http://127.0.0.1:1234/",
       {ollama_at_localhost, lmstudio_at_lab},
       "http://localhost:11434",
       "http://lab:1234",
       true},
      {"after setup a custom address stays",
       true,
       "http://gpu:11434",
       "http://127.0.0.1:1234/v1",
       {ollama_at_localhost, lmstudio_at_lab},
       "http://gpu:11434",
       "http://127.0.0.1:1234/v1",
       false},
      {"after setup a capitalised default stays",
       true,
       "HTTP://127.0.0.1:11434",
       "http://LOCALHOST:1234",
       {ollama_at_localhost, lmstudio_at_lab},
       "HTTP://127.0.0.1:11434",
       "http://LOCALHOST:1234",
       false},
      {"not found never changes a URL",
       false,
       "http://127.0.0.1:11434",
       "",
       {not_found, found_without_url},
       "http://127.0.0.1:11434",
       "",
       false},
      {"not found after setup",
       true,
       "http://127.0.0.1:11434",
       "http://127.0.0.1:1234",
       {not_found, not_found},
       "http://127.0.0.1:11434",
       "http://127.0.0.1:1234",
       false},
      {"found at the configured address is no change",
       true,
       "http://localhost:11434",
       "http://127.0.0.1:1234",
       {ollama_at_localhost, not_found},
       "http://localhost:11434",
       "http://127.0.0.1:1234",
       false},
      {"only one provider changes",
       true,
       "http://localhost:11434/",
       "http://localhost:1234",
       {ollama_at_localhost, not_found},
       "http://localhost:11434",
       "http://localhost:1234",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings s;
    s.setup_complete = c.setup_complete;
    s.ollama_url = c.ollama_url;
    s.lmstudio_url = c.lmstudio_url;
    // A value unrelated to the URLs, set so that the comparison below has something besides
    // defaults to protect.
    s.api_token = "keep";
    // Copied before the call, so the two URLs are the only differences allowed between the
    // settings before and after.
    config::Settings expected = s;
    expected.ollama_url = c.expected_ollama;
    expected.lmstudio_url = c.expected_lmstudio;

    EXPECT_EQ(apply_discovery_to_settings(s, c.result), c.changed);
    EXPECT_EQ(json::to_json(s), json::to_json(expected));  // nothing else touched
  }
}

}  // namespace
}  // namespace lumivane::providers::discovery
