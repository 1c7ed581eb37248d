/*
 * Checks how settings travel between disk and memory: what loading makes of a missing, unusable or
 * oversized file, what saving writes and sets aside, who may hold the folder, and which leftovers
 * are cleaned up. The fixture steers settings_path() through XDG_CONFIG_HOME into a temporary
 * directory, which is the state its tests work on. A typical test writes a file, loads it, saves,
 * and compares the bytes on disk with settings_to_file_text() of the record that save_settings()
 * returned. The suites at the end work on strings and records in memory and need no directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "config/settings_file.hpp"
#include "support/log.hpp"

namespace lumivane::config {
namespace {
namespace fs = std::filesystem;

// Points the settings directory at a fresh temporary directory for the test's duration.
class SettingsDir : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart, and leftovers of an earlier run with the
  // same name are cleared first. The "lumivane" folder below root_ is left out on purpose: several
  // tests check who creates it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lumivane-settings-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // next load sees all of it.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which equals none
  // of the modes expected below.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path root_;
};

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The LM Studio address lacks its scheme and ends in a slash so that normalisation has a visible
// effect. Both arguments go into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string minimal_file(const std::string& token, const std::string& ollama_url = "http://127.0.0.1:11434") {
  return R"({"setup_complete":true,"server_port":8787,"ollama_url":")" + ollama_url +
         R"(","lmstudio_url":"127.0.0.1:1234/","launch":{"open_app":true,"open_browser":false,"remember_last":true},)"
         R"("last_interface":"app","exit":{"confirm_if_busy":true,"stop_providers":false},"locale":"en",)"
         R"("model_defaults":{"context_length":8192,"temperature":0.7,"gpu_offload":"max","ttl_seconds":3600,)"
         R"("keep_alive_seconds":300},"api_token":")" +
         token + R"("})";
}

TEST_F(SettingsDir, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(settings_path(), root_ / "lumivane" / "settings.json");
  Settings s = load_settings();
  EXPECT_EQ(s, Settings::defaults());
  EXPECT_TRUE(s.api_token.empty());
  // Loading must leave no trace on disk; the folder appears with the first save.
  EXPECT_FALSE(fs::exists(root_ / "lumivane"));

  auto saved = save_settings(s);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(std::regex_match(saved->api_token, kUuid));
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  EXPECT_EQ(mode_of(root_ / "lumivane"), 0700u);
  std::string text = read(settings_path());
  EXPECT_EQ(text, settings_to_file_text(*saved));
  EXPECT_NE(text.back(), '\n');
}

// A token made during loading has to reach the disk, or the next load would make a different one.
// The whole record is written then, so the normalised addresses land in the file as well.
TEST_F(SettingsDir, EmptyTokenIsFilledAndWrittenBack) {
  write(settings_path(), minimal_file(""));
  Settings s = load_settings();
  EXPECT_TRUE(std::regex_match(s.api_token, kUuid));
  EXPECT_EQ(s.lmstudio_url, "http://127.0.0.1:1234");
  EXPECT_EQ(read(settings_path()), settings_to_file_text(s));
}

// Here nothing had to be generated, so the file keeps its bytes although the address in memory
// differs from the one on disk.
TEST_F(SettingsDir, NormalisedUrlsStayInMemoryWhenTokenExists) {
  const std::string original = minimal_file("tok", "127.0.0.1:11434/");
  write(settings_path(), original);
  Settings s = load_settings();
  EXPECT_EQ(s.ollama_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.api_token, "tok");
  EXPECT_EQ(read(settings_path()), original);
}

TEST_F(SettingsDir, UnusableFileGivesDefaultsAndIsKeptAsideOnFirstSave) {
  // In order: an empty file, text after the closing brace, required keys absent, a file cut in the
  // middle, and bytes that are not UTF-8. An empty file counts as unusable, not as missing, so it
  // is kept aside too.
  const std::string bad_files[] = {
      "", minimal_file("t") + " trailing", R"({"setup_complete":true})", minimal_file("t").substr(0, 40), "\xFF\xFE",
  };
  for (const auto& bad : bad_files) {
    // Starting without the folder keeps copies from the previous round out of the count below.
    fs::remove_all(root_ / "lumivane");
    write(settings_path(), bad);
    EXPECT_EQ(load_settings(), Settings::defaults()) << bad;
    // Loading leaves the unusable file in place; it is the save that moves its contents aside.
    EXPECT_EQ(read(settings_path()), bad);

    support::LogCapture logs;
    auto saved = save_settings(Settings::defaults());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(logs.contains(support::LogLevel::Warn, "unreadable settings file kept aside"));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "lumivane")) {
      if (entry.path().filename().string().rfind("settings.json.bad-", 0) == 0) {
        ++kept;
        EXPECT_EQ(read(entry.path()), bad);
      }
    }
    EXPECT_EQ(kept, 1) << bad;
    EXPECT_EQ(read(settings_path()), settings_to_file_text(*saved));
  }
}

TEST_F(SettingsDir, AFileOverSixteenMebibytesIsUnreadable) {
  const std::string text = minimal_file("0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b");
  // Valid settings padded with white space: the size alone decides.
  write(settings_path(), text + std::string(kMaxSettingsFile - text.size(), ' '));
  // setup_complete tells the two outcomes apart: true comes from the file, false from the
  // defaults. The limit itself is still allowed, one byte more is not. The token in the text is
  // not empty, so loading does not rewrite the padded file.
  EXPECT_TRUE(load_settings().setup_complete);

  write(settings_path(), text + std::string(kMaxSettingsFile - text.size() + 1, ' '));
  {
    support::LogCapture logs;
    EXPECT_EQ(load_settings(), Settings::defaults());
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(
        logs.contains(support::LogLevel::Warn, "the settings file is larger than 16 MiB; using the default settings"));
  }
  ASSERT_TRUE(save_settings(Settings::defaults()));
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "lumivane"))
    if (entry.path().filename().string().starts_with("settings.json.bad-")) {
      ++kept;
      EXPECT_EQ(fs::file_size(entry.path()), kMaxSettingsFile + 1);
    }
  EXPECT_EQ(kept, 1);

  // A gigabyte is not read at all (sparse: no disk space taken).
  fs::resize_file(settings_path(), std::uint64_t{1} << 30);
  EXPECT_EQ(load_settings(), Settings::defaults());
}

TEST_F(SettingsDir, TheStartMakesTheFolderOwnerOnlyWhetherItExistedOrNot) {
  EXPECT_EQ(make_settings_dir_private(), "");
  EXPECT_EQ(mode_of(settings_dir()), 0700u);
  // The first call created the folder; this widens it so that the second call has an existing one
  // to tighten.
  fs::permissions(settings_dir(), fs::perms(0755));
  EXPECT_EQ(make_settings_dir_private(), "");
  EXPECT_EQ(mode_of(settings_dir()), 0700u);
}

TEST_F(SettingsDir, OneHoldOfTheFolderAtATime) {
  ASSERT_EQ(make_settings_dir_private(), "");
  {
    // The hold lasts as long as the object, so the inner scope decides when the folder is free
    // again. take() does not create the folder, which is why make_settings_dir_private() runs
    // before it.
    const SettingsDirLock first = SettingsDirLock::take(settings_dir());
    EXPECT_EQ(first.outcome(), SettingsDirLock::Outcome::Held);
    EXPECT_EQ(mode_of(settings_dir() / "lumivane.lock"), 0600u);
    // Another open of the lock file is another holder, as another process would be.
    EXPECT_EQ(SettingsDirLock::take(settings_dir()).outcome(), SettingsDirLock::Outcome::Busy);
  }
  EXPECT_EQ(SettingsDirLock::take(settings_dir()).outcome(), SettingsDirLock::Outcome::Held);
  const SettingsDirLock missing = SettingsDirLock::take(root_ / "nowhere");
  EXPECT_EQ(missing.outcome(), SettingsDirLock::Outcome::Failed);
  EXPECT_EQ(missing.error(),
            "cannot open " + (root_ / "nowhere" / "lumivane.lock").string() + ": No such file or directory");
}

TEST_F(SettingsDir, SaveReportsDirectoryErrorsAndWritesNothing) {
  // A plain file in the folder's place makes the save fail for root too, which missing write
  // permission would not.
  write(root_ / "lumivane", "a plain file where the directory belongs");
  auto saved = save_settings(Settings::defaults());
  EXPECT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read(root_ / "lumivane"), "a plain file where the directory belongs");
}

// The second save does not pick up the token the first one left on disk. A caller that wants to
// keep its token must go on with the record that save_settings() returned.
TEST_F(SettingsDir, EverySaveOfAnEmptyTokenMakesANewOne) {
  auto a = save_settings(Settings::defaults());
  auto b = save_settings(Settings::defaults());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->api_token, b->api_token);
}

TEST_F(SettingsDir, ConcurrentSavesLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  std::set<std::string> texts;
  std::mutex m;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the threads run. Locale and token
    // carry the same number, so a file mixed from two writers would equal none of the collected
    // texts.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        Settings s;
        s.locale = "l" + std::to_string(t);
        s.api_token = "token-" + std::to_string(t);
        auto r = save_settings(s);
        ASSERT_TRUE(r) << r.error();
        // The mutex guards the set of texts, not the saves: those 160 calls are meant to overlap.
        std::lock_guard lock(m);
        texts.insert(settings_to_file_text(*r));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(texts.count(read(settings_path())), 1u);
  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "lumivane"))
    if (entry.path().filename() != "settings.json") ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

// Two different unreadable files in a row (within one second, as a quick test runs them) are
// both kept: the second copy gets a name of its own instead of replacing the first.
TEST_F(SettingsDir, EveryUnreadableFileIsKeptAsideEvenWithinOneSecond) {
  const std::string first = "{not json";
  const std::string second = "[1,2,3";
  for (const std::string& bad : {first, second}) {
    write(settings_path(), bad);
    EXPECT_EQ(load_settings(), Settings::defaults());
    auto saved = save_settings(Settings::defaults());
    ASSERT_TRUE(saved) << saved.error();
  }
  // A multiset compares the number of copies as well, so a file kept twice would fail just as a
  // lost one does.
  std::multiset<std::string> kept;
  for (const auto& entry : fs::directory_iterator(root_ / "lumivane"))
    if (entry.path().filename().string().rfind("settings.json.bad-", 0) == 0) kept.insert(read(entry.path()));
  EXPECT_EQ(kept, (std::multiset<std::string>{first, second}));
}

TEST_F(SettingsDir, StaleSaveFilesAreRemovedAndNothingElse) {
  // No settings directory yet: nothing happens and nothing is created.
  remove_stale_save_files();
  EXPECT_FALSE(fs::exists(root_ / "lumivane"));

  const fs::path dir = root_ / "lumivane";
  const std::string live = minimal_file("tok");
  write(settings_path(), live);
  const std::string stale[] = {"settings.json.tmp-0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b", "settings.json.tmp-",
                               "settings.json.tmp-x y"};
  const std::string kept[] = {"settings.json.bad-20250101T000000Z",
                              "settings.json.tmp",
                              "settings.jsontmp-1",
                              "xsettings.json.tmp-1",
                              "install_id",
                              "other.json.tmp-1",
                              "settings.json.TMP-1"};
  // The stale files hold valid settings, which shows that the name decides and not the content.
  // Nothing needs to follow the dash, but the dash itself and the lower case are required.
  for (const auto& name : stale) write(dir / name, live);
  // With its own name as content, a file that was replaced or renamed shows up in the comparison
  // below.
  for (const auto& name : kept) write(dir / name, name);
  fs::create_directories(dir / "settings.json.tmp-dir" / "inner");  // not a file: left alone
  fs::create_directories(root_ / "elsewhere");
  write(root_ / "elsewhere" / "settings.json.tmp-1", "x");  // another directory
  fs::create_symlink(root_ / "elsewhere" / "settings.json.tmp-1", dir / "settings.json.tmp-link");

  support::LogCapture logs;
  remove_stale_save_files();

  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read(dir / name), name) << name;
  EXPECT_EQ(read(settings_path()), live);
  EXPECT_TRUE(fs::exists(dir / "settings.json.tmp-dir" / "inner"));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json.tmp-link"));  // a link is neither followed nor removed
  EXPECT_EQ(read(root_ / "elsewhere" / "settings.json.tmp-1"), "x");
  EXPECT_TRUE(logs.contains(support::LogLevel::Info, "removed a temporary settings file left by an interrupted save"));

  // Settings still load from the live file.
  EXPECT_EQ(load_settings().api_token, "tok");
}

TEST(NormalizeBaseUrl, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {" https://10.0.0.5:8443/v1// ", "https://10.0.0.5:8443/v1"},
      {"127.0.0.1:1234", "http://127.0.0.1:1234"},
      {"localhost:11434/", "http://localhost:11434"},
      {"http:/localhost:11434", "http://localhost:11434"},
      {"http:localhost:11434", "http://localhost:11434"},
      {"https:://10.0.0.5", "https://10.0.0.5"},
      {"http///10.0.0.5", "http://10.0.0.5"},
      {"HTTP://10.0.0.5", "HTTP://10.0.0.5"},
      {"ftp://10.0.0.5/", "ftp://10.0.0.5"},
      {"https", "http://https"},
      {"https://", "http://https:"},
      {"   ", ""},
      {"///", ""},
      {"\xC2\xA0http://host:1/\xE3\x80\x80", "http://host:1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << "[" << in << "]";
}

TEST(EnsureApiToken, KeepsNonEmptyTokens) {
  Settings s;
  // Blanks are a token like any other here: just an empty string is replaced.
  s.api_token = "   ";
  ensure_api_token(s);
  EXPECT_EQ(s.api_token, "   ");
  s.api_token.clear();
  ensure_api_token(s);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(s.api_token.size(), 36u);
}

TEST(NormalizeProviderUrls, TouchesEveryProviderUrl) {
  Settings s;
  s.ollama_url = "localhost:11434/";
  // The provider is disabled, yet its address is normalised all the same.
  s.custom_providers.push_back({"a", "A", "10.0.0.2:8080/", std::nullopt, false, CustomApiType::Auto});
  normalize_provider_urls(s);
  EXPECT_EQ(s.ollama_url, "http://localhost:11434");
  EXPECT_EQ(s.custom_providers[0].url, "http://10.0.0.2:8080");
}

}  // namespace
}  // namespace lumivane::config
