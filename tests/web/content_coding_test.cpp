// Reading Accept-Encoding for gzip: q-values, wildcards, case and malformed entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/content_coding.hpp"

namespace lumivane::web {
namespace {

TEST(ContentCoding, AcceptsGzipByHeaderTable) {
  struct Case {
    std::vector<std::string> values;  // one Accept-Encoding field each
    bool gzip;
  };
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"identity"}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;Q=0.0"}, false},
      {{"gzip;q=0.001"}, true},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*;q=0.5, gzip;q=0"}, false},  // the named entry wins over the wildcard
      {{"gzip;q=0.5, *;q=0"}, true},
      {{"deflate", "gzip"}, true},      // several fields
      {{"gzip", "gzip;q=0"}, false},    // the lower weight of two entries holds
      {{"gzip;q=2"}, false},            // not a q-value: the entry counts as absent
      {{"gzip;q=1.5"}, false},
      {{"gzip;q=0.1234"}, false},
      {{"gzip;q=abc, *"}, true},
      {{"gzipx"}, false},
      {{" , ,gzip , "}, true},
      {{"gzip;level=9"}, true},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = "GET";
    std::string shown;
    for (const std::string& v : c.values) {
      req.headers.add("Accept-Encoding", v);
      shown += "[" + v + "]";
    }
    EXPECT_EQ(accepts_gzip(req), c.gzip) << shown;
  }
}

}  // namespace
}  // namespace lumivane::web
