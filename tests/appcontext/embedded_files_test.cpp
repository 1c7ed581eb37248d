// The table of files built into the executable: the lookup rules on a small table made from
// tests/appcontext/fixture by the same generator, and the real dashboard build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "appcontext/app_config.hpp"
#include "appcontext/embedded_files.hpp"

namespace lumivane::testing {
// Declaring this here creates lumivane::testing, which hides GoogleTest's ::testing from code
// inside lumivane. That is why GoogleTest names below carry the leading colons.
appcontext::FileTable fixture_files();
}

namespace lumivane::appcontext {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Folds the three outcomes of resolve() into one comparable string: "error: ..." when it fails,
// "none" when nothing matches, otherwise the key of the entry that answered, which may differ from
// the request.
std::string resolved_path(const FileTable& table, std::string_view request) {
  auto r = resolve(table, request);
  if (!r) return "error: " + r.error();
  if (!*r) return "none";
  return (*r)->path;
}

// A failure and a missing entry both come back as an empty string, so a test that must tell them
// from an empty file looks at resolve() or find() itself.
std::string body_of(const FileTable& table, std::string_view request) {
  auto r = resolve(table, request);
  if (!r || !*r) return {};
  return (*r)->bytes;
}

TEST(EmbeddedFiles, RequestPathsResolveToTheEntryThenItsHtmlTwinThenTheIndex) {
  const FileTable table = testing::fixture_files();
  struct Case {
    std::string_view request;
    std::string_view entry;
  };
  // "/nested" is no key and neither is "/nested.html", so the index answers. A query or fragment
  // is cut before the three steps: "/splash?v=1&x=2" is looked up as "/splash".
  const Case cases[] = {
      {"/splash", "/splash.html"},
      {"/splash.html", "/splash.html"},
      {"/nope", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/data", "/data"},  // an exact entry wins over its .html twin
      {"/_app/version.json", "/_app/version.json"},
      {"/a.js?v=0.1.61", "/a.js"},
      {"/splash?v=1&x=2", "/splash.html"},
      {"/a.js#top", "/a.js"},
      {"/nested", "/index.html"},  // no directory index: only the three steps
      {"/nested/", "/index.html"},
      {"/A.js", "/index.html"},  // keys compare exactly
      {"/a.js/", "/index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved_path(table, c.request), c.entry) << c.request;
}

TEST(EmbeddedFiles, EntriesComeBackByteForByteWithTheirMediaType) {
  const FileTable table = testing::fixture_files();
  EXPECT_EQ(body_of(table, "/data"), "exact\n");
  EXPECT_EQ(body_of(table, "/_app/version.json"), R"({"version":"1700000000000"})");

  // Binary mode keeps the bytes as they are. If the picture cannot be opened, original stays empty
  // and a non-empty icon fails the comparison.
  std::ifstream png(fs::path(LUMIVANE_SOURCE_DIR) / "icons" / "32x32.png", std::ios::binary);
  std::stringstream original;
  original << png.rdbuf();
  auto icon = resolve(table, "/icon.png");
  ASSERT_TRUE(icon && *icon);
  EXPECT_EQ((*icon)->bytes, original.str());
  EXPECT_EQ((*icon)->content_type, "image/png");

  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/_app/immutable/entry/start.X1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/_app/immutable/assets/0.X.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/orgs/apple.jpg"), "image/jpeg");
  EXPECT_EQ(content_type_for("/orgs/ollama.svg"), "image/svg+xml");
  // Extensions match without regard to case, unlike table keys, where "/A.js" does not find
  // "/a.js".
  EXPECT_EQ(content_type_for("/FAVICON.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/LICENSE"), "application/octet-stream");
  // The dot belongs to a directory name, so the file has no extension and gets the same type as
  // "/LICENSE".
  EXPECT_EQ(content_type_for("/dir.d/file"), "application/octet-stream");
}

TEST(EmbeddedFiles, AnEmptyTableAnswersNothingAndABrokenEntryIsAnError) {
  EXPECT_EQ(resolved_path(FileTable{}, "/splash"), "none");
  EXPECT_EQ(resolved_path(FileTable{}, "/index.html"), "none");

  static constexpr EmbeddedFile kBroken[] = {{"/index.html", "not brotli at all", 100}};
  // "/" reaches the entry through the index step, and the message names that entry, not the
  // request.
  EXPECT_EQ(resolved_path(FileTable(kBroken), "/"), "error: embedded file /index.html does not decompress");
  // A size that disagrees with the data is an error too, not a short or padded file.
  const FileTable good = testing::fixture_files();
  const EmbeddedFile* data = good.find("/data");
  ASSERT_NE(data, nullptr);
  // Valid compressed bytes with a false size: "/data" unpacks to the 6 bytes of "exact\n", while
  // this copy claims 7.
  const EmbeddedFile wrong_size[] = {{"/data", data->compressed, data->size + 1}};
  EXPECT_FALSE(decompress(wrong_size[0]));
}

// ---- the dashboard build of this executable ---------------------------------------------------

class DashboardBuild : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so one clear message replaces a
  // series of failed lookups.
  void SetUp() override {
    if (table.empty()) FAIL() << "no dashboard build was embedded: build ui/ first (make build does)";
  }
  const FileTable table = dashboard_files();
};

TEST_F(DashboardBuild, HoldsTheEntryDocumentsTheFallbackTheStampAndThePictures) {
  for (std::string_view doc : {"/index.html", "/models.html", "/providers.html", "/settings.html", "/setup.html",
                               "/splash.html", "/tray-menu.html", "/200.html", "/_app/version.json", "/favicon.png",
                               "/lumivane-logo.png", "/lumivane-logo-light.png", "/lumivane-icon.png",
                               "/lumivane-icon-light.png", "/orgs/apple.jpg", "/orgs/ollama.svg", "/orgs/01-ai.png"}) {
    EXPECT_NE(table.find(doc), nullptr) << doc;
  }
  std::size_t orgs = 0;
  for (const EmbeddedFile& f : table.entries()) orgs += f.path.starts_with("/orgs/");
  EXPECT_EQ(orgs, 30u);
  for (int node = 0; node <= 9; ++node) {
    // The closing dot keeps the numbers apart: the prefix for node 1 does not match a file of node
    // 10.
    const std::string prefix = "/_app/immutable/nodes/" + std::to_string(node) + ".";
    bool found = false;
    for (const EmbeddedFile& f : table.entries()) found = found || f.path.starts_with(prefix);
    EXPECT_TRUE(found) << prefix;
  }
}

TEST_F(DashboardBuild, AnswersTheSplashTheIndexAndTheBuildStamp) {
  EXPECT_EQ(resolved_path(table, "/splash"), "/splash.html");
  EXPECT_EQ(resolved_path(table, "/splash?v=0.1.61"), "/splash.html");
  EXPECT_EQ(resolved_path(table, "/nope"), "/index.html");
  EXPECT_EQ(resolved_path(table, "/tray-menu"), "/tray-menu.html");

  const std::string splash = body_of(table, "/splash");
  EXPECT_THAT(splash, HasSubstr(R"(id="boot-shell")"));
  EXPECT_THAT(splash, HasSubstr(R"(<html lang="en">)"));
  EXPECT_THAT(splash, HasSubstr(R"(href="./favicon.png")"));

  const std::string stamp = body_of(table, "/_app/version.json");
  // regex_match has to cover the whole text, so a trailing newline or a second field fails as
  // well.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\{"version":"[0-9]+"\})"))) << stamp;
  EXPECT_EQ(body_of(table, "/_app/version.json?x=1"), stamp);
}

// Relative references ("./x", "../x") in a text, resolved against the directory of `from`; the
// fallback document's absolute ones ("/x") as they are.
std::set<std::string> references(const std::string& text, const std::string& from) {
  // Group 1 is the path between two quote characters of any of the three kinds. The extension must
  // stand right before the closing quote, so "./a.js?v=1" is not picked up, and neither are links
  // to .html pages or absolute paths outside /_app/ and /favicon.
  static const std::regex quoted(
      R"re(["'`]((?:\.{1,2}/|/_app/|/favicon)[^"'`\s]*\.(?:js|css|png|jpg|svg|json|ico|woff2?))["'`])re");
  std::set<std::string> out;
  const std::string dir = from.substr(0, from.rfind('/') + 1);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
    std::string ref = (*it)[1];
    std::string path = ref.starts_with("/") ? ref : dir + ref;
    // Normalise "." and ".." segments.
    std::vector<std::string> parts;
    // With `from` "/_app/immutable/nodes/1.X.js", the reference "../chunks/a.js" becomes _app,
    // immutable, nodes, then ".." drops nodes, and the result is "/_app/immutable/chunks/a.js", in
    // the form of the table's keys. A ".." at the root stays at the root.
    std::stringstream ss(path);
    for (std::string seg; std::getline(ss, seg, '/');) {
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(seg);
    }
    std::string norm;
    for (const std::string& p : parts) norm += "/" + p;
    out.insert(norm);
  }
  return out;
}

TEST_F(DashboardBuild, EveryFileTheEntryDocumentsAndTheirImportsReferenceIsInTheTable) {
  std::vector<std::string> todo = {"/index.html", "/models.html", "/providers.html", "/settings.html",
                                   "/setup.html", "/splash.html", "/tray-menu.html", "/200.html"};
  std::set<std::string> seen(todo.begin(), todo.end());
  std::set<std::string> missing;
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    const std::string text = body_of(table, path);
    for (const std::string& ref : references(text, path)) {
      if (!table.find(ref)) {
        missing.insert(ref + " (from " + path + ")");
        continue;
      }
      // The insert comes first so that pictures enter the set too. A path is queued on first sight
      // alone, which ends the walk when scripts import each other, and just scripts and style
      // sheets are read for further references.
      if (seen.insert(ref).second && (ref.ends_with(".js") || ref.ends_with(".css"))) todo.push_back(ref);
    }
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  // The walk reached every route's module: the documents and their imports are connected.
  std::size_t nodes = 0;
  for (const std::string& s : seen) nodes += s.starts_with("/_app/immutable/nodes/");
  EXPECT_EQ(nodes, 10u);
}

TEST_F(DashboardBuild, CarriesTheApplicationVersion) {
  // The dashboard build reads the same VERSION file as the C++ build.
  bool found = false;
  for (const EmbeddedFile& f : table.entries()) {
    if (!f.path.ends_with(".js")) continue;
    auto text = decompress(f);
    ASSERT_TRUE(text) << text.error();
    // The quotes are part of the search, so a version such as 0.1.6 is not found inside "0.1.61".
    found = found || text->find("\"" + std::string(kVersion) + "\"") != std::string::npos;
  }
  EXPECT_TRUE(found) << "no script of the dashboard holds the version " << kVersion;
}

}  // namespace
}  // namespace lumivane::appcontext
