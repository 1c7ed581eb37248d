#include "support/result.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumivane::support {
namespace {

struct HttpishError {
  int code = 0;
  std::string text;
};

Result<int> parse_port(std::string_view s) {
  if (s.empty()) return fail("empty port");
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("not a number: " + std::string(s));
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<void, HttpishError> send(bool ok) {
  if (!ok) return fail(HttpishError{502, "bad gateway"});
  return {};
}

TEST(Result, ValueOrError) {
  const Result<int> good = parse_port("8080");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(good.value(), 8080);
  EXPECT_EQ(*good, 8080);
  EXPECT_EQ(good.value_or(1), 8080);

  const Result<int> bad = parse_port("80a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a number: 80a");
  EXPECT_EQ(bad.value_or(1), 1);
  EXPECT_THROW((void)bad.value(), BadResultAccess);
  EXPECT_EQ(parse_port("").error(), "empty port");

  // Comparisons: same side and equal contents.
  EXPECT_TRUE(good == Result<int>(8080));
  EXPECT_FALSE(good == Result<int>(80));
  EXPECT_TRUE(bad == fail("not a number: 80a"));
  EXPECT_FALSE(good == fail("not a number: 80a"));
  EXPECT_FALSE(Result<std::string>("x") == Result<std::string>(fail("x")));
  EXPECT_TRUE(Result<void>() == Result<void>());
  EXPECT_TRUE(Result<void>(fail("gone")) == fail("gone"));
  EXPECT_FALSE(Result<void>() == Result<void>(fail("gone")));
}

TEST(Result, SameTypeForValueAndErrorStaysApart) {
  // A text value and a text error: only fail() makes an error.
  const Result<std::string> v = "llama3";
  const Result<std::string> e = fail("no such model");
  EXPECT_TRUE(v);
  EXPECT_EQ(*v, "llama3");
  EXPECT_EQ(v->size(), 6u);
  EXPECT_FALSE(e);
  EXPECT_EQ(e.error(), "no such model");
}

TEST(Result, DefaultHoldsAValueInitialisedValue) {
  const Result<int> i;
  EXPECT_TRUE(i);
  EXPECT_EQ(*i, 0);
  const Result<std::vector<int>> v;
  EXPECT_TRUE(v && v->empty());
  const Result<void, HttpishError> done;
  EXPECT_TRUE(done);

  struct NoDefault {
    explicit NoDefault(int) {}
  };
  static_assert(!std::is_default_constructible_v<Result<NoDefault>>);
  static_assert(std::is_default_constructible_v<Result<int, std::exception_ptr>>);
}

TEST(Result, VoidAndMoveOnly) {
  EXPECT_TRUE(send(true));
  EXPECT_NO_THROW(send(true).value());
  const Result<void, HttpishError> failed = send(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 502);
  EXPECT_EQ(failed.error().text, "bad gateway");
  EXPECT_THROW(failed.value(), BadResultAccess);

  // Move-only values and errors move through.
  Result<std::unique_ptr<int>, std::unique_ptr<std::string>> p = std::make_unique<int>(7);
  std::unique_ptr<int> out = std::move(p).value();
  EXPECT_EQ(*out, 7);
  Result<std::unique_ptr<int>, std::unique_ptr<std::string>> q = fail(std::make_unique<std::string>("gone"));
  std::unique_ptr<std::string> err = std::move(q).error();
  EXPECT_EQ(*err, "gone");

  // An exception as the error (what when_all_settled gives).
  const Result<int, std::exception_ptr> x = fail(std::make_exception_ptr(std::runtime_error("boom")));
  ASSERT_FALSE(x);
  EXPECT_THROW(std::rethrow_exception(x.error()), std::runtime_error);
}

}  // namespace
}  // namespace lumivane::support
