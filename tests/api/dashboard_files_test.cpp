// The dashboard served from its folder and from the table built into the executable: Brotli
// for the clients that take it, the two cache classes, and the table alone without a folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "appcontext/embedded_files.hpp"
#include "harness/server_fixture.hpp"

namespace lumivane::testing {
appcontext::FileTable api_dashboard_files();
}  // namespace lumivane::testing

namespace lumivane::api::testing {
namespace {

// One year in seconds: 365 * 86400 = 31536000. Only a stored file under /_app/immutable/ is
// expected to carry it; the other answers checked here are no-cache.
constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test works on its own copy of the dashboard folder under the temporary directory, so it can
// rewrite files without touching the source tree. The table stays as built, which lets a test make
// the two differ.
class DashboardFiles : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    built = tmp.path() / "built";
    fs::copy(fs::path(LUMIVANE_SOURCE_DIR) / "tests/api/dashboard", built, fs::copy_options::recursive);
  }

  // Without a folder the server gets a path that no test creates, so the table is all it can serve
  // from. The table is handed over in both cases, since the folder's files are compared with it.
  void start_with(std::optional<fs::path> folder) {
    api::StartHooks hooks;
    hooks.static_dir = folder ? *folder : tmp.path() / "no-dashboard-here";
    hooks.embedded_files = table;
    start_server(std::move(hooks));
  }

  // An empty `accept` leaves the Accept-Encoding header out altogether instead of sending it with
  // an empty value.
  std::optional<RawResponse> fetch(std::string_view target, std::string_view accept, std::string_view method = "GET") {
    HeaderList h = {{"Host", "127.0.0.1"}};
    if (!accept.empty()) h.emplace_back("Accept-Encoding", std::string(accept));
    return request(method, target, h);
  }

  // Expects a path that the table holds, with its leading slash; the result of find is used
  // without a check.
  std::string compressed(std::string_view path) const { return std::string(table.find(path)->compressed); }
  // Takes off the leading slash first: joining "/index.html" as it stands to an absolute folder
  // would drop the folder and name a file at the root. The file is read at each call, so after a
  // rewrite this gives the new bytes.
  std::string plain(std::string_view path) const { return read_file(built / fs::path(path).relative_path()); }

  appcontext::FileTable table = lumivane::testing::api_dashboard_files();
  fs::path built;
};

// Accept-Encoding values, and whether each takes Brotli.
const std::vector<std::pair<std::string, bool>> kAcceptCases = {
    {"", false},
    {"br", true},
    {"gzip, deflate, br, zstd", true},
    {"BR", true},
    {"gzip;q=1.0, br;q=0.5", true},
    {"br;q=0", false},
    {"br ; q=0.000", false},
    {"br;q=0.001", true},
    {"gzip", false},
    {"*", true},
    {"*;q=0", false},
    {"*, br;q=0", false},
    {"br;q=0, *", false},
    {"brotli", false},
    {"br;q=2", false},
    {"identity", false},
};

TEST_F(DashboardFiles, EncodingFollowsAcceptEncodingFromFolderAndFromTable) {
  // Both rounds expect the same bytes. With the table only, plain() still reads the folder's copy,
  // so the round also shows that the table unpacks to the file it was built from.
  for (const bool with_folder : {true, false}) {
    start_with(with_folder ? std::optional<fs::path>(built) : std::nullopt);
    for (const auto& [accept, brotli] : kAcceptCases) {
      SCOPED_TRACE((with_folder ? "folder, " : "table only, ") + ("Accept-Encoding: " + accept));
      auto r = fetch("/", accept);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("content-type"), "text/html");
      // Expected on the plain answers too: a shared cache that stored one without it could hand it
      // to clients with another Accept-Encoding, or the reverse.
      EXPECT_EQ(r->header("vary"), "Accept-Encoding");
      EXPECT_EQ(r->header("cache-control"), "no-cache");
      if (brotli) {
        EXPECT_EQ(r->header("content-encoding"), "br");
        EXPECT_EQ(r->body, compressed("/index.html"));
      } else {
        EXPECT_EQ(r->header("content-encoding"), std::nullopt);
        EXPECT_EQ(r->body, plain("/index.html"));
      }
    }
    // The next round starts a server of its own, so this one has to end first.
    stop_server();
  }
}

TEST_F(DashboardFiles, CacheClassesFallbackPageTrayMenuAndHead) {
  for (const bool with_folder : {true, false}) {
    SCOPED_TRACE(with_folder ? "folder" : "table only");
    start_with(with_folder ? std::optional<fs::path>(built) : std::nullopt);
    struct Case {
      std::string target;
      int status;
      std::string file;
      std::string_view cache;
    };
    // A missing file under /_app/immutable/ gets the fallback page with no-cache, not the
    // year-long class: otherwise a browser could keep the error page under the name of a script.
    // The path with ".." also ends at the fallback page, although index.html exists.
    const std::vector<Case> cases = {
        {"/_app/immutable/entry.js", 200, "/_app/immutable/entry.js", kImmutableCache},
        {"/_app/version.json", 200, "/_app/version.json", "no-cache"},
        {"/index.html", 200, "/index.html", "no-cache"},
        {"/models", 404, "/200.html", "no-cache"},
        {"/_app/immutable/missing.js", 404, "/200.html", "no-cache"},
        {"/../index.html", 404, "/200.html", "no-cache"},
        {"/tray-menu", 200, "/tray-menu.html", "no-cache"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      for (const bool brotli : {true, false}) {
        auto r = fetch(c.target, brotli ? "gzip, br" : "gzip");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("cache-control"), std::string(c.cache));
        EXPECT_EQ(r->header("vary"), "Accept-Encoding");
        EXPECT_EQ(r->body, brotli ? compressed(c.file) : plain(c.file));
      }
    }
    // HEAD: the headers of GET, the length of the bytes GET would send.
    auto r = fetch("/_app/immutable/entry.js", "br", "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-encoding"), "br");
    EXPECT_EQ(r->header("content-type"), "text/javascript");
    EXPECT_EQ(r->header("content-length"), std::to_string(compressed("/_app/immutable/entry.js").size()));
    // Makes sure that the two forms differ widely in size, so the length checks before and after
    // this line cannot both pass with the same number.
    EXPECT_LT(compressed("/_app/immutable/entry.js").size(), plain("/_app/immutable/entry.js").size() / 4);
    r = fetch("/_app/immutable/entry.js", "", "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-length"), std::to_string(plain("/_app/immutable/entry.js").size()));
    stop_server();
  }
}

TEST_F(DashboardFiles, FolderFilesThatDifferFromTheTableAreServedPlain) {
  // Rebuilt since the executable was: same size, other bytes; another size; one added.
  std::string index = plain("/index.html");
  // Changes just the last byte, so the size stays equal and a comparison by size alone would
  // wrongly send the table's Brotli form. The page must not be empty, as back() needs a character.
  index.back() = index.back() == 'x' ? 'y' : 'x';
  write_file(built / "index.html", index);
  write_file(built / "_app" / "version.json", "{\"version\":\"2-longer\"}");
  write_file(built / "_app" / "immutable" / "new.js", "export {};");
  start_with(built);
  for (const auto& [target, file] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/index.html"}, {"/_app/version.json", "/_app/version.json"},
           {"/_app/immutable/new.js", "/_app/immutable/new.js"}}) {
    SCOPED_TRACE(target);
    auto r = fetch(target, "br");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-encoding"), std::nullopt);
    // With a single form to send, the answer does not depend on Accept-Encoding. Other Vary values
    // are accepted, and so is no Vary header at all.
    for (const std::string& vary : r->headers_named("vary")) EXPECT_EQ(vary.find("Accept-Encoding"), std::string::npos);
    EXPECT_EQ(r->body, plain(file));
  }
  // A file changed after the start is no longer the one that was compared.
  auto r = fetch("/_app/immutable/entry.js", "br");
  ASSERT_TRUE(r);
  // The untouched file still goes out compressed: a difference in some files does not turn Brotli
  // off for the rest.
  EXPECT_EQ(r->header("content-encoding"), "br");
  // Written while the server runs and before the page is first requested, so the new bytes can
  // only come from a look at the file after the start.
  write_file(built / "tray-menu.html", "<!doctype html><title>changed tray</title>");
  r = fetch("/tray-menu", "br");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-encoding"), std::nullopt);
  EXPECT_EQ(r->body, "<!doctype html><title>changed tray</title>");
}

}  // namespace
}  // namespace lumivane::api::testing
