// The updater against a fake release server on loopback: the check's three outcomes, and
// installs of signed archives into a temporary install tree (refused ones leave it as it was).
#include "updater/updater.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/fake_peer.hpp"
#include "release_fixture.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::updater_testing {
namespace {

using testing::FakePeer;
using updater::DownloadEvent;

// The release description as the fake server sends it. `version` goes in as given, so a test can
// pass "v0.1.62" or "0.1.62"; a `platform` other than the running one gives a release that holds
// nothing for this machine.
std::string release_json(std::string_view version, const std::string& url, const std::string& signature,
                         std::string_view platform = updater::platform_key()) {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["notes"] = "Faster model loading.";
  j["pub_date"] = "2026-12-01T10:00:00Z";
  j["platforms"][std::string(platform)] = {{"url", url}, {"signature", signature}};
  // A key that has no counterpart among the checked fields of Update; the check's test reads it
  // back through `rawJson`.
  j["mandatory"] = false;
  return j.dump();
}

// Common ground of the updater's tests: publish() puts a signed release on the fake server,
// check() or install() runs the updater against it, and the outcome is read from the result and
// from the tree. The archive to sign is kept in `work`, outside `root`, so that `root` holds
// nothing but the install tree and leftovers of an install can be counted there.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    make_tree();
    // Taken after the tree is made: expect_untouched() compares with this state. A test that
    // alters the tree first has to take it again.
    before = snapshot(root.path());
  }

  // An installed 0.1.61.
  void make_tree() const {
    // A script that prints its version, so that running the tree's program before and after an
    // install tells which release is in place.
    write_file(tree() / "lumivane", "#!/bin/sh\necho 0.1.61\n", fs::perms(0755));
    write_file(tree() / "liblumivane_gtk.so", "old module");
    write_file(tree() / "lumivane.install", "");
    write_file(tree() / "build/index.html", "old page");
  }

  // One level below `root`, because an install puts its staging directory and the old tree beside
  // the install tree.
  fs::path tree() const { return root.path() / "app"; }

  // Made anew on each call, so a test can change its copy without touching what install() uses.
  // The version matches what make_tree() puts in place.
  updater::Config config() const {
    updater::Config c;
    c.endpoint = peer.url() + "/lumivane/releases/latest.json";
    c.pubkey = key.pubkey_base64();
    c.current_version = "0.1.61";
    c.install = updater::InstallLocation{tree() / "lumivane"};
    return c;
  }

  // The test program as the new release's executable, beside a new page, the desktop module
  // and the marker.
  static TarWriter release_files() {
    // UPDATER_TEST_APP is the path of the built test program. Its bytes are packed as `lumivane`,
    // so the installed tree can be run and has to print the new version.
    TarWriter tar;
    tar.file("lumivane", read_file(UPDATER_TEST_APP), 0755)
        .file("liblumivane_gtk.so", "new module", 0755)
        .file("lumivane.install", "")
        .dir("build")
        .file("build/index.html", "new page");
    return tar;
  }
  static std::string release_archive() { return release_files().finish(); }

  // What the release's trusted comment says of release.tar.
  static std::string binding(std::string_view version = "0.1.62", std::string_view platform = updater::platform_key()) {
    // Pairs of name and value parted by spaces, such as "version:0.1.62 platform:linux-x86_64
    // file:release.tar". The file is the last part of the url that publish() offers.
    return "version:" + std::string(version) + " platform:" + std::string(platform) + " file:release.tar";
  }

  // Serves `archive` signed by `signer` (the archive as signed, unless `served` differs) as
  // release `version`; the signature's trusted comment binds it to that release, unless
  // `comment` says otherwise (nullopt: minisign's own).
  void publish(const std::string& archive, const SigningKey& signer, std::string_view version = "0.1.62",
               std::optional<std::string> served = std::nullopt,
               std::optional<std::optional<std::string>> comment = std::nullopt) {
    write_file(work.path() / "release.tar", archive);
    // The outer optional tells whether a comment was given, the inner one what it is. Not given:
    // binding(version). Given but empty: sign() gets nullopt and leaves the comment to minisign.
    // Given with a text: that text is signed as it stands.
    const std::string sig = signer.sign(work.path() / "release.tar", false, comment.value_or(binding(version)));
    peer.on("GET", "/lumivane/releases/latest.json")
        .json(200, release_json(version, peer.url() + "/files/release.tar", sig));
    // The signature was made over `archive`, so passing another `served` imitates a file that
    // changed after signing.
    peer.on("GET", "/files/release.tar").header("Content-Type", "application/x-tar").body(served.value_or(archive));
  }

  // Waits for the check and hands on its three outcomes: an error, an empty optional when nothing
  // newer is offered, or the update.
  support::Result<std::optional<updater::Update>> check(const updater::Config& c) {
    const updater::Updater u(c);
    return rt.block_on(u.check());
  }

  // The whole way of an update: check, then download and install what the check found. An error of
  // either step comes back unchanged, so a test can match its text; "no update" is this helper's
  // own answer for an empty check.
  support::Result<void> install(std::vector<DownloadEvent>* events = nullptr) {
    const updater::Updater u(config());
    auto found = rt.block_on(u.check());
    if (!found) return support::fail(found.error());
    if (!*found) return support::fail("no update");
    // Holds the pointer by value and drops the events when it is null. The caller's vector has to
    // outlive the install, which it does because block_on returns only after the install has
    // ended.
    updater::ProgressFn progress = [events](const DownloadEvent& e) {
      if (events) events->push_back(e);
    };
    return rt.block_on(u.download_and_install(**found, progress));
  }

  // The install tree and its directory hold exactly what they held before.
  void expect_untouched() {
    EXPECT_EQ(snapshot(root.path()), before);
    // Stands on its own beside the comparison: even if a test took `before` again, nothing but the
    // tree may be in `root`.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
  }

  // Declared first and so destroyed last, after the peer and the directories.
  runtime::Runtime rt;
  FakePeer peer;
  SigningKey key;
  testing::TempDir root{"lumivane-install-"};
  testing::TempDir work{"lumivane-release-"};
  std::map<std::string, std::string> before;
};

TEST_F(UpdaterTest, CheckAnswersAnErrorNothingNewerOrTheUpdate) {
  // Lacks both endpoint and key, and the endpoint is the one reported. The next configuration
  // lacks only the key, which brings out the second text.
  updater::Config unconfigured;
  unconfigured.current_version = "0.1.61";
  EXPECT_EQ(check(unconfigured).error(), "update endpoint not configured");
  updater::Config no_key = config();
  no_key.pubkey.clear();
  EXPECT_EQ(check(no_key).error(), "update pubkey not configured");

  const std::string path = "/lumivane/releases/latest.json";
  // An equal version is not an update, nor is the older one below, whose leading "v" must not
  // upset the comparison. The url and signature are mere fillers here.
  peer.on("GET", path).json(200, release_json("0.1.61", "u", "s"));
  auto same = check(config());
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->has_value());
  peer.on("GET", path).json(200, release_json("v0.1.60", "u", "s"));
  EXPECT_FALSE(check(config())->has_value());

  // The url leads to no server of this test, so the check has to succeed without it. The version
  // is compared as 0.1.62 but reported with its "v", as it was written.
  const std::string newer = release_json("v0.1.62", "http://x/a.tar", "c2ln");
  peer.on("GET", path).json(200, newer);
  auto found = check(config());
  ASSERT_TRUE(found && found->has_value());
  const updater::Update& u = **found;
  EXPECT_EQ(u.version, "v0.1.62");
  EXPECT_EQ(u.current_version, "0.1.61");
  EXPECT_EQ(u.body, "Faster model loading.");
  EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.url, "http://x/a.tar");
  EXPECT_EQ(u.signature, "c2ln");
  // The text exactly as served, not a new dump of the parsed values.
  EXPECT_EQ(u.raw_json, newer);
  // The page's form uses other names than the release json: `notes` arrives as `body`, and the
  // running version is added as `currentVersion`. `rawJson` is a nested object and not a quoted
  // text, or the lookup of `mandatory` would fail.
  const auto page = nlohmann::json::parse(updater::update_json(u));
  EXPECT_EQ(page["version"], "v0.1.62");
  EXPECT_EQ(page["currentVersion"], "0.1.61");
  EXPECT_EQ(page["body"], "Faster model loading.");
  EXPECT_EQ(page["rawJson"]["mandatory"], false);
}

TEST_F(UpdaterTest, CheckFailuresNameWhatWentWrong) {
  const std::string path = "/lumivane/releases/latest.json";
  updater::Config small = config();
  // Shorter than what release_json() makes. The last case sends a release that the ordinary
  // configuration would accept, so the size alone refuses it.
  small.max_description = 64;
  const std::tuple<std::function<void()>, updater::Config, std::string> cases[] = {
      {[&] { peer.on("GET", path).json(500, "{}"); }, config(),
       "could not fetch the release json: the endpoint answered 500"},
      {[&] { peer.on("GET", path).text(200, "<html>"); }, config(), "the release json is not valid: it is not JSON"},
      {[&] { peer.on("GET", path).json(200, R"({"version":62})"); }, config(),
       "the release json is not valid: `version` is missing or not a text"},
      {[&] { peer.on("GET", path).json(200, R"({"version":"next"})"); }, config(),
       "the release json is not valid: `version` next is not a semantic version"},
      {[&] { peer.on("GET", path).json(200, release_json("0.1.62", "u", "s", "windows-x86_64")); }, config(),
       "the release json is not valid: no `url` and `signature` for " + std::string(updater::platform_key())},
      {[&] { peer.on("GET", path).json(200, release_json("0.1.62", "u", "s")); }, small,
       "the release json is not valid: it is larger than 64 bytes"},
  };
  for (const auto& [script, c, error] : cases) {
    // Sets the peer's answer just before the check: the cases share one path, so scripting them
    // all in advance would leave no separate answer for each.
    script();
    auto r = check(c);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
  updater::Config refused = config();
  refused.endpoint = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + path;
  // Only the beginning is compared, since the rest of the text depends on how the connection
  // failed.
  EXPECT_TRUE(check(refused).error().starts_with("could not fetch the release json: error sending request"));
}

TEST_F(UpdaterTest, InstallsASignedArchiveAndTheRelaunchedProgramIsTheNewRelease) {
  const std::string archive = release_archive();
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed without a length" : "with a length");
    // The first pass leaves the new release in the tree, so the second needs the old one put back,
    // or the run below would not print 0.1.61.
    fs::remove_all(tree());
    make_tree();
    publish(archive, key);
    if (streamed) {
      std::vector<std::string> chunks;
      // The step of size / 4 + 1 gives at most four pieces and is not zero even for a tiny
      // archive: 1000 bytes would go as 251, 251, 251 and 247.
      for (std::size_t i = 0; i < archive.size(); i += archive.size() / 4 + 1)
        chunks.push_back(archive.substr(i, archive.size() / 4 + 1));
      // Has to follow publish(), whose answer for the same path it replaces; the signature stays
      // good because the pieces join up to the same bytes.
      peer.on("GET", "/files/release.tar").stream(chunks, std::chrono::milliseconds(5));
    }
    auto old_run = support::run_tool({(tree() / "lumivane").string()});
    ASSERT_TRUE(old_run);
    EXPECT_EQ(old_run->out, "0.1.61\n");

    std::vector<DownloadEvent> events;
    auto r = install(&events);
    ASSERT_TRUE(r) << r.error();

    auto run = support::run_tool({(tree() / "lumivane").string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "0.1.62\n");
    EXPECT_EQ(read_file(tree() / "build/index.html"), "new page");
    EXPECT_EQ(read_file(tree() / "liblumivane_gtk.so"), "new module");
    EXPECT_TRUE(fs::is_regular_file(tree() / "lumivane.install"));
    // Only the tree is left beside it: the staging directory and the old tree are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);

    // At least a start, one piece of progress and an end; the checks below index the list on that
    // ground.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, streamed ? std::nullopt : std::optional<std::uint64_t>(archive.size()));
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Leaves out the first and the last event. Each progress event carries the length of its own
    // piece and not a running total, so the sum has to reach the archive's size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
      EXPECT_GT(events[i].chunk_length, 0u);
      sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, archive.size());
  }
  // An unknown length is written as null and not left out, while Finished has no `data` at all.
  EXPECT_EQ(updater::event_json(DownloadEvent{DownloadEvent::Kind::Started, std::nullopt, 0}),
            R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(updater::event_json(DownloadEvent{DownloadEvent::Kind::Started, 10, 0}),
            R"({"event":"Started","data":{"contentLength":10}})");
  EXPECT_EQ(updater::event_json(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, 7}),
            R"({"event":"Progress","data":{"chunkLength":7}})");
  EXPECT_EQ(updater::event_json(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0}),
            R"({"event":"Finished"})");
}

TEST_F(UpdaterTest, RefusedArchivesLeaveTheTreeAsItWas) {
  SigningKey other;
  std::string tampered = release_archive();
  // Changes one bit in the middle and keeps the length, so the download itself succeeds and the
  // signature has to catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  // The good entry comes first, so the refusal falls in the middle of unpacking; what was unpacked
  // by then must not reach the install tree.
  const std::string escaping = TarWriter().file("lumivane", "x", 0755).file("../x", "evil").finish();
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  };
  // Apart from "other key", the archives are signed with the configured key. Those from ../x to
  // "no marker" are also served as signed, so they pass the signature and are refused for what
  // they hold. The last case replaces publish()'s answer for the archive with a connection that is
  // dropped.
  const Case cases[] = {
      {"tampered", [&] { publish(release_archive(), key, "0.1.62", tampered); },
       "the update archive was refused: signature does not verify: the archive is not the one that was signed"},
      {"other key", [&] { publish(release_archive(), other); },
       "the update archive was refused: signature was made with another key"},
      {"../x", [&] { publish(escaping, key); }, "the update archive was refused: entry ../x leaves the install tree"},
      {"no executable", [&] { publish(TarWriter().file("build/index.html", "new").finish(), key); },
       "the update archive holds no executable lumivane"},
      {"no desktop module",
       [&] { publish(TarWriter().file("lumivane", "x", 0755).file("lumivane.install", "").finish(), key); },
       "the update archive holds no liblumivane_gtk.so"},
      {"no marker",
       [&] { publish(TarWriter().file("lumivane", "x", 0755).file("liblumivane_gtk.so", "m").finish(), key); },
       "the update archive holds no lumivane.install"},
      {"truncated download",
       [&] {
         publish(release_archive(), key);
         peer.on("GET", "/files/release.tar").hangup();
       },
       "could not download the update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    std::vector<DownloadEvent> events;
    auto r = install(&events);
    ASSERT_FALSE(r);
    // A prefix is enough, because the text of a failed download goes on with the cause.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    expect_untouched();
  }
}

// The signature's trusted comment binds the archive to the release it is offered as: an older
// release, another platform's or another file's archive is refused before it is downloaded.
TEST_F(UpdaterTest, ASignedArchiveInstallsOnlyAsTheReleaseItWasSignedFor) {
  // Whichever of the two is not the running platform, so that the case holds on both.
  const std::string other_platform = updater::platform_key() == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  const std::string here(updater::platform_key());
  struct Case {
    const char* name;
    std::optional<std::string> comment;
    std::string error;
  };
  // The release on offer is 0.1.62 for this platform as release.tar, and the archive is properly
  // signed each time; only the trusted comment differs. The first three disagree with the offer in
  // one value, the others lack a name or give it twice.
  const Case cases[] = {
      {"an old release offered as the new one", binding("0.1.50"),
       "the update archive was refused: it was signed as version 0.1.50, not 0.1.62"},
      {"another platform's archive", binding("0.1.62", other_platform),
       "the update archive was refused: it was signed for " + other_platform + ", not " + here},
      {"another file", "version:0.1.62 platform:" + here + " file:lumivane-0.1.62-aarch64.tar",
       "the update archive was refused: it was signed as lumivane-0.1.62-aarch64.tar, not release.tar"},
      {"minisign's own comment", std::nullopt,
       "the update archive was refused: its trusted comment names no `version`"},
      {"no file", "version:0.1.62 platform:" + here,
       "the update archive was refused: its trusted comment names no `file`"},
      {"a name twice", binding() + " version:0.1.62",
       "the update archive was refused: its trusted comment names `version` twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c.comment` is passed as a given comment even when it is empty, so the nullopt case gets
    // minisign's own comment and not the default binding.
    publish(release_archive(), key, "0.1.62", std::nullopt, c.comment);
    const std::size_t downloads = peer.count("/files/release.tar");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The count has not moved, so the refusal came from the comment alone, before the archive was
    // asked for.
    EXPECT_EQ(peer.count("/files/release.tar"), downloads);
    expect_untouched();
  }

  // An offer of the running version (or an older one), made by hand, is refused too.
  publish(release_archive(), key, "0.1.61");
  // Filled in by hand because check() answers "nothing newer" for this version and would give no
  // update to install. Signature and comment agree with the offer, which leaves the version as the
  // reason to refuse.
  updater::Update same;
  same.version = "0.1.61";
  same.current_version = "0.1.61";
  same.url = peer.url() + "/files/release.tar";
  same.signature = key.sign(work.path() / "release.tar", false, binding("0.1.61"));
  const updater::Updater u(config());
  auto r = rt.block_on(u.download_and_install(same, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update archive was refused: version 0.1.61 is not newer than the running 0.1.61");
  expect_untouched();

  // Query and fragment are not part of the file name; a leading "v" is the same version.
  publish(release_archive(), key, "v0.1.62", std::nullopt, binding("0.1.62"));
  updater::Config c = config();
  auto found = check(c);
  ASSERT_TRUE(found && *found);
  (*found)->url += "?token=abc#x";
  // With the addition the url ends in "release.tar?token=abc#x", yet it has to match
  // "file:release.tar", and the offered "v0.1.62" has to match "version:0.1.62".
  auto ok = rt.block_on(updater::Updater(c).download_and_install(**found, nullptr));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(tree() / "build/index.html"), "new page");
}

// An update replaces the install tree whole: a directory without the marker (the executable in
// ~/.local/bin among the user's own programs) is never replaced.
TEST_F(UpdaterTest, ADirectoryWithoutTheMarkerIsNotAnInstallTree) {
  fs::remove(tree() / "lumivane.install");
  write_file(tree() / "users-own-tool", "#!/bin/sh\n", fs::perms(0755));
  // The snapshot from SetUp still has the marker and lacks the user's file, so it would not match
  // the tree this test starts from.
  before = snapshot(root.path());
  publish(release_archive(), key);
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not an install tree: " + tree().string());
  expect_untouched();
  EXPECT_EQ(read_file(tree() / "users-own-tool"), "#!/bin/sh\n");
}

TEST_F(UpdaterTest, ATreeThatIsNotWritableFailsWithAClearText) {
  // The permission bits set below do not hold root back, so the install would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  publish(release_archive(), key);
  // Takes write permission from the directory around the tree, not from the tree: that is where
  // the staging directory would have to be made.
  fs::permissions(root.path(), fs::perms(0555));
  auto r = install();
  // Put back before the first assertion, which may leave the test early; the temporary directory
  // could not be emptied while it is read-only.
  fs::permissions(root.path(), fs::perms(0755));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the install tree's directory " + root.path().string() + " is not writable: Permission denied");
  expect_untouched();
}

}  // namespace
}  // namespace lumivane::updater_testing
