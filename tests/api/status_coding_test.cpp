// GET /api/status in gzip over a real socket: chosen by Accept-Encoding, made once per change
// of the view, and the same body once decompressed.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"

namespace lumivane::api::testing {
namespace {

using lumivane::testing::on_runtime;

// Inflates one gzip member in chunks of up to 64 KiB. The loop goes on only while zlib returns
// Z_OK, so cut-off or damaged input ends it with an error code and fails the Z_STREAM_END check
// instead of looping forever.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, so a bare
  // zlib stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so only the bytes written in this round are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // nothing after the gzip member
  inflateEnd(&zs);
  return out;
}

state::ModelRecord record(int i) {
  state::ModelRecord m;
  m.provider = "ollama";
  m.name = "model-" + std::to_string(i) + ":latest";
  m.id = m.provider + ":" + m.name;
  return m;
}

class StatusCodingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
    start_server();
    // A view of some size, so that compression shows.
    on_runtime(rt, [&] {
      state::StatusSnapshot s = state->status.provider_snapshot();
      for (int i = 0; i < 200; ++i) s.models.push_back(record(i));
      state->status.replace_provider_snapshot(std::move(s), state::Stamp::Now);
    });
  }
  // Reads the counter on the runtime, where the tests also change the state.
  std::uint64_t made() {
    return on_runtime(rt, [&] { return state->status.gzip_count(); });
  }
  // nullopt sends no Accept-Encoding header at all, which is not the same as sending an empty one.
  std::optional<RawResponse> status(std::optional<std::string> accept) {
    HeaderList headers{{"Host", "127.0.0.1"}};
    if (accept) headers.emplace_back("Accept-Encoding", *accept);
    return get("/api/status", headers);
  }
};

TEST_F(StatusCodingTest, GzipWhenAcceptedSameBodyOneCopyPerChange) {
  // This body is the reference for every case below, so the view must not change until publish().
  auto identity = status(std::nullopt);
  ASSERT_TRUE(identity);
  ASSERT_EQ(identity->status, 200);
  EXPECT_FALSE(identity->header("Content-Encoding"));
  EXPECT_EQ(identity->header("Vary").value_or(""), "accept-encoding");
  // An uncompressed answer must not cause a gzip copy to be made.
  EXPECT_EQ(made(), 0u);

  struct Case {
    const char* accept;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true},
      {"identity", false},
      {"gzip;q=0", false},
      {"*", true},
      {"br;q=1, *;q=0", false},
      {"x-gzip;q=0.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    auto r = status(std::string(c.accept));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // The two fallbacks differ, so a header missing from both responses still fails.
    EXPECT_EQ(r->header("Content-Type").value_or(""), identity->header("Content-Type").value_or("?"));
    bool vary = false;
    // Vary may come in several header lines; one of them must be exactly this value.
    for (const std::string& v : r->headers_named("Vary")) vary = vary || v == "accept-encoding";
    EXPECT_TRUE(vary);
    if (c.gzip) {
      EXPECT_EQ(r->header("Content-Encoding").value_or(""), "gzip");
      EXPECT_LT(r->body.size() * 5, identity->body.size()) << r->body.size() << " of " << identity->body.size();
      EXPECT_TRUE(gunzip(r->body) == identity->body);
    } else {
      EXPECT_FALSE(r->header("Content-Encoding"));
      EXPECT_TRUE(r->body == identity->body);
    }
  }
  // However many clients asked, the view was compressed once.
  EXPECT_EQ(made(), 1u);

  // A change makes one more copy, of the new view; a second request reuses it.
  on_runtime(rt, [&] { state->status.publish(); });
  auto fresh = status(std::nullopt);
  auto zipped = status(std::string("gzip"));
  auto again = status(std::string("gzip"));
  ASSERT_TRUE(fresh && zipped && again);
  // Rules out a stale view, with which the comparisons below could pass unnoticed.
  EXPECT_FALSE(fresh->body == identity->body);
  EXPECT_TRUE(gunzip(zipped->body) == fresh->body);
  EXPECT_TRUE(again->body == zipped->body);
  EXPECT_EQ(made(), 2u);

  // HEAD says the same about the coding, with no body.
  auto head = request("HEAD", "/api/status", {{"Host", "127.0.0.1"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Encoding").value_or(""), "gzip");
  // The length is that of the gzip body, not of the uncompressed one.
  EXPECT_EQ(head->header("Content-Length").value_or(""), std::to_string(zipped->body.size()));
}

}  // namespace
}  // namespace lumivane::api::testing
