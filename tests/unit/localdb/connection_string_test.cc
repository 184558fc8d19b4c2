#include "localdb/connection_string.h"

#include <gtest/gtest.h>

namespace tarnwell::localdb {
namespace {

constexpr char kQuery[] =
    "?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29"
    "&_pragma=journal_mode%28WAL%29&_pragma=synchronous%28FULL%29";

struct UriCase {
  const char* path;
  const char* uri_path;
};

class ConnectionStringTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(ConnectionStringTest, EncodesPathAndAppendsTheFourSettings) {
  EXPECT_EQ(ConnectionString(GetParam().path),
            std::string("file://") + GetParam().uri_path + kQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectionStringTest,
    ::testing::Values(
        UriCase{"/home/ann/state/a.sqlite", "/home/ann/state/a.sqlite"},
        // A Windows path: separators turned, drive letter given a leading slash.
        UriCase{"C:\\Users\\ann\\state\\a b.sqlite", "/C:/Users/ann/state/a%20b.sqlite"},
        UriCase{"d:/x", "/d:/x"}, UriCase{"c:", "/c:"},
        // Not a drive letter: digit first, or the colon not second.
        UriCase{"1:/x", "1:/x"}, UriCase{"/C:/x", "/C:/x"},
        UriCase{"/a/-_.~$&+,:;=@/b", "/a/-_.~$&+,:;=@/b"},
        UriCase{"/a/q?h#p%s'\"<>[]{}!*()", "/a/q%3Fh%23p%25s%27%22%3C%3E%5B%5D%7B%7D%21%2A%28%29"},
        // Every byte of a non-ASCII character, upper-case hex.
        UriCase{"/\xc3\xa9/\xe4\xb8\xad", "/%C3%A9/%E4%B8%AD"}, UriCase{"/t\tn", "/t%09n"}));

}  // namespace
}  // namespace tarnwell::localdb
