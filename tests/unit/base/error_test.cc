/*
 * Checks that an Error keeps its causes findable through wrapping and joining, and that the TW_TRY
 * macros pass failures on. Text grows by prefixes from the outside in, while Is looks for an
 * identity and As for a payload type anywhere in the chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwell::base {
namespace {

struct Payload {
  int code;
};

const Error kSentinel = Error::New("sentinel");

TEST(ErrorTest, WrapKeepsTextAndFindsEverythingAtDepth) {
  Error inner = Error::WithPayload(Payload{7}, "remote X");
  Error wrapped = Error::Wrap(Error::Wrap(inner, "list nodes"), "load page");
  EXPECT_EQ(wrapped.Text(), "load page: list nodes: remote X");
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->code, 7);
  EXPECT_EQ(wrapped.As<int>(), nullptr);

  Error sentinel_chain = Error::WrapText(kSentinel, "custom: sentinel here");
  EXPECT_TRUE(sentinel_chain.Is(kSentinel));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error::New("sentinel").Is(kSentinel));
}

TEST(ErrorTest, JoinedErrorsAreAllFindable) {
  Error joined = Error::Join(
      {Error::New("a"), Error::Wrap(kSentinel, "b"), Error::WithPayload(Payload{3}, "c")});
  // Joined texts are separated by newlines, and the sentinel is found one level down, inside the
  // wrapped second member.
  EXPECT_EQ(joined.Text(), "a\nb: sentinel\nc");
  EXPECT_TRUE(joined.Is(kSentinel));
  ASSERT_NE(joined.As<Payload>(), nullptr);
  EXPECT_EQ(joined.As<Payload>()->code, 3);
}

TEST(ErrorTest, ErrnoIsKept) {
  // FailErrno takes the code from errno, so nothing that might change errno may come between these
  // two lines.
  errno = ENOENT;
  Status s = FailErrno("open file");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(s.error().Is(std::errc::permission_denied));
  EXPECT_EQ(s.error().Errno(), ENOENT);
  EXPECT_EQ(s.error().Text(), "open file: No such file or directory");
  EXPECT_FALSE(Error::New("x").Errno().has_value());
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail("odd");
  return v / 2;
}

// Halves twice: 8 gives 4, then 2. For 3 the first step fails and gains the prefix, "first half:
// odd"; for 6 the first step gives 3 and the second fails with the bare "odd".
Result<int> quarter(int v) {
  auto h = half(v);
  TW_TRY_WRAP(h, "first half");
  TW_TRY(half(*h));
  return *half(*h);
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().Text(), "first half: odd");
  EXPECT_EQ(quarter(6).error().Text(), "odd");
}

// Counts its copies.
struct Counted {
  explicit Counted(int* copies) : copies(copies) {}
  Counted(const Counted& other) : copies(other.copies) { ++*copies; }
  // Needed because the user-written copy constructor suppresses the implicit move; without it,
  // moving a Counted into its Result would count as a copy.
  Counted(Counted&&) = default;
  int* copies;
};

Status checkBoth(const Result<Counted>& first, Result<Counted>& second) {
  TW_TRY(first);
  TW_TRY_WRAP(second, "second");
  return Ok();
}

TEST(ErrorTest, PropagationMacrosNeverCopyANamedResult) {
  int copies = 0;
  Result<Counted> first{Counted(&copies)};
  Result<Counted> second{Counted(&copies)};
  ASSERT_TRUE(checkBoth(first, second));
  EXPECT_EQ(copies, 0);
  Result<Counted> failed = Fail("gone");
  EXPECT_EQ(checkBoth(first, failed).error().Text(), "second: gone");
  EXPECT_EQ(copies, 0);
}

}  // namespace
}  // namespace tarnwell::base
