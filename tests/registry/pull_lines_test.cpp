// The pure parts of download jobs: Ollama's progress lines (split into pieces at any byte) and
// what each does to a job, LM Studio's download request bodies and status answers, the job's
// model and id rules, and the URL shown in a resolution failure.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "registry/endpoints.hpp"
#include "registry/pull/jobs.hpp"
#include "registry/pull/lmstudio_request.hpp"
#include "registry/pull/ollama_progress.hpp"
#include "state/pull_jobs.hpp"

namespace lumivane::registry::pull {
namespace {

// What a run of lines left in a job that had total 7, downloaded 3, percent 5 and no message.
struct LinesOutcome {
  state::PullJob job;
  bool succeeded = false;
  // Set by a Fail effect alone. An empty text still counts as a failure: {"error":""} gives ""
  // here, not nullopt.
  std::optional<std::string> failure;
  std::size_t updates = 0;
};

// PullLineReader joins the pieces into lines, and OllamaPullProgress turns a line into an effect
// that changes the job or ends the feed. The job starts with nonzero figures so that one a line
// left alone (7, 3, 5) can be told from one it set to zero.
LinesOutcome feed(const std::vector<std::string>& pieces, std::size_t max_line = kMaxPullLineBytes) {
  LinesOutcome out;
  out.job.status = "pending";
  out.job.total_bytes = 7;
  out.job.downloaded_bytes = 3;
  out.job.percent = 5;
  OllamaPullProgress progress;
  PullLineReader reader(max_line);
  auto on_line = [&](std::string_view line) {
    PullLineEffect effect = progress.line(line);
    if (effect.kind == PullLineEffect::Kind::Fail) {
      out.failure = effect.failure;
      // Returning false stops the reader at once, so a line after the error in the same piece
      // never reaches the job.
      return false;
    }
    if (effect.kind == PullLineEffect::Kind::Update) {
      effect.change.apply_to(out.job);
      ++out.updates;
    }
    return true;
  };
  bool go_on = true;
  for (const std::string& piece : pieces) {
    go_on = reader.feed(piece, on_line);
    if (!go_on) break;
  }
  // Hands over a last line that had no line feed, unless a failure has already ended the feed.
  if (go_on) reader.finish(on_line);
  // Read separately from the failure: an error after a success line leaves both set, so this flag
  // alone does not mean the download went well.
  out.succeeded = progress.succeeded();
  return out;
}

struct LineCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string status;
  std::uint64_t total;
  std::uint64_t downloaded;
  float percent;
  // Unset when no line updated the job. An update without a status text sets it to an empty string
  // instead, as the bytes-only cases show.
  std::optional<std::string> message;
  bool succeeded;
  std::optional<std::string> failure;
  std::size_t updates;
};

// The word success is looked for inside the status text and is case-sensitive, so "successful"
// completes the job and "Success" does not. When a line has a total, the bytes decide the
// percentage even on a success line: 5 of 10 gives 50, not 100.
TEST(OllamaPullLines, EachLineChangesTheJob) {
  const std::string euro = "\xE2\x82\xAC";  // "€", cut between two pieces below
  // A total without completed gives percent 0 yet keeps the 3 bytes already counted; completed
  // without a total keeps percent 5. Nothing is clamped: 1500 of 1000 gives 150. In the skipped
  // lines case just "a" and "d" count: blank lines, broken JSON, two objects on one line,
  // non-objects and a negative or fractional total are passed over without ending the feed.
  const std::vector<LineCase> cases = {
      {"status only", {"{\"status\":\"stage one\"}\n"}, "downloading", 7, 3, 5, "stage one", false, {}, 1},
      {"bytes",
       {"{\"status\":\"stage two\",\"total\":1000,\"completed\":250}\n"},
       "downloading",
       1000,
       250,
       25,
       "stage two",
       false,
       {},
       1},
      {"total without completed", {"{\"total\":1000}\n"}, "downloading", 1000, 3, 0, "", false, {}, 1},
      {"over the total", {"{\"total\":1000,\"completed\":1500}\n"}, "downloading", 1000, 1500, 150, "", false, {}, 1},
      {"completed without total", {"{\"completed\":9}\n"}, "downloading", 7, 9, 5, "", false, {}, 1},
      {"success", {"{\"status\":\"success\"}\n"}, "completed", 7, 3, 100, "success", true, {}, 1},
      {"success inside a text", {"{\"status\":\"successful\"}\n"}, "completed", 7, 3, 100, "successful", true, {}, 1},
      {"success with bytes",
       {"{\"status\":\"success\",\"total\":10,\"completed\":5}\n"},
       "completed",
       10,
       5,
       50,
       "success",
       true,
       {},
       1},
      {"case matters", {"{\"status\":\"Success\"}\n"}, "downloading", 7, 3, 5, "Success", false, {}, 1},
      {"error after success",
       {"{\"status\":\"success\"}\n{\"error\":\"disk full\",\"status\":\"x\"}\n{\"status\":\"later\"}\n"},
       "completed",
       7,
       3,
       100,
       "success",
       true,
       "disk full",
       1},
      {"empty error text", {"{\"error\":\"\"}\n"}, "pending", 7, 3, 5, std::nullopt, false, "", 0},
      {"skipped lines",
       {"\r\n  \n{\"status\":\"a\"}\r\nnot json\n{\"status\":\"b\"}{\"status\":\"c\"}\n[1,2\n42\nnull\n"
        "{\"total\":-1}\n{\"total\":1.5}\n{\"status\":\"d\"}\n"},
       "downloading",
       7,
       3,
       5,
       "d",
       false,
       {},
       2},
      {"null members",
       {"{\"status\":null,\"total\":null,\"completed\":null,\"error\":null,\"digest\":\"sha\"}\n"},
       "downloading",
       7,
       3,
       5,
       "",
       false,
       {},
       1},
      {"character split across pieces",
       {"{\"status\":\"pulling " + euro.substr(0, 1), euro.substr(1) + "\"}\n"},
       "downloading",
       7,
       3,
       5,
       "pulling " + euro,
       false,
       {},
       1},
      {"invalid bytes replaced",
       {"{\"status\":\"a\xFF"
        "b\"}\n"},
       "downloading",
       7,
       3,
       5,
       "a\xEF\xBF\xBD"
       "b",
       false,
       {},
       1},
      {"last line without line feed",
       {"{\"status\":\"pulling\"}\n{\"status\":\"success\"}"},
       "completed",
       7,
       3,
       100,
       "success",
       true,
       {},
       2},
      {"line split at every byte",
       {"{", "\"", "t", "otal\":4,\"completed\":1}", "\n"},
       "downloading",
       4,
       1,
       25,
       "",
       false,
       {},
       1},
      {"empty body", {}, "pending", 7, 3, 5, std::nullopt, false, {}, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const LinesOutcome out = feed(c.pieces);
    EXPECT_EQ(out.job.status, c.status);
    EXPECT_EQ(out.job.total_bytes, c.total);
    EXPECT_EQ(out.job.downloaded_bytes, c.downloaded);
    // Exact float comparison holds because the ratios in the table, such as 250/1000 or 1/4, are
    // binary fractions.
    EXPECT_EQ(out.job.percent, c.percent);
    EXPECT_EQ(out.job.message, c.message);
    EXPECT_EQ(out.succeeded, c.succeeded);
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_EQ(out.updates, c.updates);
  }
}

// A skipped line has to be dropped up to its line feed, however the pieces fall, or its tail would
// be taken for a new line. The JSON around the text is 13 bytes, so big is 113 bytes against a
// bound of 64.
TEST(OllamaPullLines, ALineOverTheBoundIsSkippedWhole) {
  const std::string big = "{\"status\":\"" + std::string(100, 'x') + "\"}";
  // Whole in one piece, and growing over several pieces past the bound.
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{big + "\n{\"status\":\"after\"}\n"},
        std::vector<std::string>{big.substr(0, 30), big.substr(30, 40), big.substr(70), "\n{\"status\":\"after\"}\n"},
        std::vector<std::string>{"{\"status\":\"before\"}\n" + big.substr(0, 90), big.substr(90) + "\n",
                                 "{\"status\":\"after\"}"}}) {
    // The second set passes the bound in its second piece (30 + 40 = 70) with 43 bytes still to
    // drop. In the third, 90 bytes are over it at once, and "after" comes through finish().
    const LinesOutcome out = feed(pieces, 64);
    EXPECT_EQ(out.job.message, "after");
    EXPECT_FALSE(out.failure);
  }
  // An oversized last line without a line feed is not read either.
  EXPECT_EQ(feed({"{\"status\":\"a\"}\n", big}, 64).job.message, "a");
  // A line of exactly the bound is read.
  const std::string exact = "{\"status\":\"" + std::string(64 - 13, 'y') + "\"}";
  // Guards the 13 bytes assumed above; with another length the next check would no longer test the
  // edge.
  ASSERT_EQ(exact.size(), 64u);
  EXPECT_EQ(feed({exact + "\n"}, 64).updates, 1u);
}

// ---- LM Studio ------------------------------------------------------------------------------

constexpr std::string_view kHub = "https://hub.test";

TEST(LmStudioDownloadRequest, BodiesForNamesAndFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> filename;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"acme-community/Tiny-7B-GGUF", "Tiny-7B-Q4_K_M.gguf",
       R"({"model":"https://hub.test/acme-community/tiny-7b-gguf","quantization":"Q4_K_M"})"},
      {"Acme/Tiny-7B-GGUF/tiny-7b.Q5_K_M.gguf", std::nullopt,
       R"({"model":"https://hub.test/acme/tiny-7b-gguf","quantization":"Q5_K_M"})"},
      {"acme/tiny-7b-gguf/tiny.Q8_0.gguf", "tiny.Q8_0.gguf",
       R"({"model":"https://hub.test/acme/tiny-7b-gguf","quantization":"Q8_0"})"},
      {"  lmstudio/acme/tiny-7b/ ", std::nullopt, R"({"model":"acme/tiny-7b"})"},
      {"acme/tiny-7b/", "", R"({"model":"acme/tiny-7b"})"},
      {"Acme/Model-4bit-MLX", std::nullopt, R"({"model":"https://hub.test/acme/model-4bit-mlx"})"},
      {"acme/tiny-7b-gguf", "tiny.gguf", R"({"model":"https://hub.test/acme/tiny-7b-gguf"})"},
      {"LMStudio-Community/Qwen", std::nullopt, R"({"model":"https://hub.test/lmstudio-community/qwen"})"},
      {"https://Host.test/Acme/Tiny-GGUF/tiny.Q4_0.gguf", std::nullopt,
       R"({"model":"https://Host.test/Acme/Tiny-GGUF","quantization":"Q4_0"})"},
      {"HTTPS://Host.test/Acme/Tiny-GGUF", std::nullopt,
       R"({"model":"https://hub.test/https://host.test/acme/tiny-gguf"})"},
      {"qwen2.5-7b-instruct", std::nullopt, R"({"model":"qwen2.5-7b-instruct"})"},
      {"lmstudio/lmstudio/x", std::nullopt, R"({"model":"lmstudio/x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_lmstudio_download_request(c.name, c.filename, kHub).to_json(), c.body);
  }
  // The process's Hub address by default.
  EXPECT_EQ(lmstudio_model_value("a/b-gguf", true), registry::endpoints().hf_base_url + "/a/b-gguf");
}

TEST(LmStudioDownloadStatus, AnswersBecomeJobChanges) {
  auto change = [](std::string_view text) { return status_change(json::read_text<LmDownloadStatus>(text)); };
  JobChange c = change(R"({"status":"downloading","total_size_bytes":1000,"downloaded_bytes":250,"speed":3})");
  EXPECT_EQ(c.status, "downloading");
  EXPECT_EQ(c.total_bytes, 1000u);
  EXPECT_EQ(c.downloaded_bytes, 250u);
  EXPECT_EQ(c.percent, 25.0f);
  EXPECT_FALSE(c.message);

  // A missing byte count is written as 0, but a missing total stays unset, so applying this answer
  // resets the downloaded figure and keeps the known total and percent.
  c = change(R"({"status":"paused"})");
  EXPECT_EQ(c.status, "paused");
  EXPECT_EQ(c.downloaded_bytes, 0u);
  EXPECT_FALSE(c.total_bytes);
  EXPECT_FALSE(c.percent);

  // A null status reads as an empty text, and a total of 0 counts as no total.
  c = change(R"({"status":null,"total_size_bytes":0,"downloaded_bytes":5})");
  EXPECT_EQ(c.status, "");
  EXPECT_FALSE(c.total_bytes);
  EXPECT_EQ(c.downloaded_bytes, 5u);

  EXPECT_THROW(json::read_text<LmDownloadStatus>(R"({"downloaded_bytes":-1})"), json::ReadError);
  EXPECT_EQ(json::read_text<LmDownloadStart>(R"({"job_id":null,"status":"already_downloaded"})").status,
            "already_downloaded");
}

// ---- jobs -------------------------------------------------------------------------------------

TEST(PullJobRules, ModelIdsAndJobIds) {
  // The target's type picks the rule: for Ollama the file name is ignored, for LM Studio it is
  // appended to the model.
  const PullTarget ollama = OllamaTarget{"http://o", std::nullopt};
  const PullTarget lmstudio = LmStudioTarget{"http://l", {}};
  EXPECT_EQ(job_model(ollama, "tiny", "file.gguf"), "tiny");
  // The trailing slash is not doubled, and a name that already ends in the file is left as it is,
  // so both spellings give one model.
  EXPECT_EQ(job_model(lmstudio, "org/repo-GGUF/", "repo-Q4_K_M.gguf"), "org/repo-GGUF/repo-Q4_K_M.gguf");
  EXPECT_EQ(job_model(lmstudio, "org/repo-GGUF/repo-Q4_K_M.gguf", "repo-Q4_K_M.gguf"),
            "org/repo-GGUF/repo-Q4_K_M.gguf");
  EXPECT_EQ(job_model(lmstudio, "org/repo", ""), "org/repo");
  EXPECT_EQ(job_model(lmstudio, "org/repo", std::nullopt), "org/repo");

  state::PullJobs jobs;
  EXPECT_EQ(jobs.issue_id("ollama", 1765770000123), "pull-ollama-1765770000123");
  // The plain id and its -2 form are both taken, so the search has to go on to -3.
  for (const char* id : {"pull-ollama-1765770000123", "pull-ollama-1765770000123-2"}) {
    state::PullJob job;
    job.job_id = id;
    jobs.insert(job);
  }
  EXPECT_EQ(jobs.issue_id("ollama", 1765770000123), "pull-ollama-1765770000123-3");
  // A suffix is needed just when the whole id is taken: another provider or number gets the plain
  // form.
  EXPECT_EQ(jobs.issue_id("lmstudio", 1765770000123), "pull-lmstudio-1765770000123");
  EXPECT_EQ(jobs.issue_id("ollama", 1765770000124), "pull-ollama-1765770000124");
}

}  // namespace
}  // namespace lumivane::registry::pull
