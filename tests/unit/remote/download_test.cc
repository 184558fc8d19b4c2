// Verified downloads: only verified content ever gets the destination's name.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "temp_dir.h"
#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

// The digest is passed apart from the body so that a case can make the two disagree. Reply adds
// the matching Content-Length.
std::string contentReply(std::string_view body, const std::string& digest) {
  return Reply(200, {{"Content-Type", "application/octet-stream"}, {"X-Content-SHA256", digest}},
               body);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DownloadTest, PlacesVerifiedContentAndRefusesEverythingElse) {
  const std::string hello_digest = base::Sha256Hex("hello");
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // "" success; a text ending in ": " is a prefix
    // What the file must hold after a success; cases that fail do not use it.
    std::string placed = "hello";
  };
  // The digest cases separate three checks. 63 or 65 characters fail on length; 64 times "g" has
  // the right length but is not hexadecimal; the upper-case digest passes both and then fails the
  // comparison, which is by exact text. "hellO" has the right length, so only the digest can catch
  // it. The chunked reply is written by hand because Reply always states a length. A 204 or 206 is
  // refused like an error even with a good digest: only 200 delivers content.
  const Case cases[] = {
      {"verified", contentReply("hello", hello_digest), ""},
      {"empty content", contentReply("", base::Sha256Hex("")), "", ""},
      {"upper-case digest", contentReply("hello", upper(hello_digest)),
       "download length or SHA-256 mismatch"},
      {"63-character digest", contentReply("hello", hello_digest.substr(1)),
       "download lacks a valid length or SHA-256"},
      {"65-character digest", contentReply("hello", hello_digest + "0"),
       "download lacks a valid length or SHA-256"},
      {"not hexadecimal", contentReply("hello", std::string(64, 'g')),
       "invalid download SHA-256: "},
      {"unknown length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Content-SHA256: " + hello_digest +
           "\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "download lacks a valid length or SHA-256"},
      {"other content", contentReply("hellO", hello_digest), "download length or SHA-256 mismatch"},
      {"partial content", Reply(206, {{"X-Content-SHA256", hello_digest}}, "hel"),
       "remote HTTP 206 returned an invalid error envelope: "},
      {"redirect", Reply(302, {{"Location", "https://elsewhere/"}}, ""),
       "remote HTTP 302 returned an invalid error envelope: "},
      {"no content", Reply(204, {{"X-Content-SHA256", hello_digest}}, ""),
       "remote HTTP 204 returned an invalid error envelope: "},
      {"gone", JSONReply(404, R"({"error":{"code":"NOT_FOUND"}})", {{"X-Trace-ID", "t"}}),
       "remote NOT_FOUND (HTTP 404, trace t, request )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptServer server([&](const RecordedRequest&, Connection& conn) { conn.Write(c.reply); });
    auto client = NewClient(server);
    auto status = client->Download(base::Context(), "n1", dir.Path("out.txt"));
    // The server records a request before its handler runs, so once Download has returned the
    // request is there, in the failing cases too.
    EXPECT_EQ(server.Last().target, "/api/v1/nodes/n1/content");
    EXPECT_EQ(server.Last().Header("Authorization"), "Bearer tok");
    if (c.want.empty()) {
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(ReadFile(dir.Path("out.txt")), c.placed);
      // Comparing the whole listing also proves that no temporary file stays beside the result.
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"out.txt"}));
      continue;
    }
    const std::string text = ErrorText(status);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(dir.Names().empty()) << "left behind: " << dir.Names().front();
  }
}

TEST(DownloadTest, NeverReplacesAnExistingDestination) {
  TempDir dir;
  std::string existing = dir.Write("out.txt", "mine");
  ScriptServer server([](const RecordedRequest&, Connection& conn) {
    conn.Write(contentReply("theirs", base::Sha256Hex("theirs")));
  });
  auto client = NewClient(server);
  auto status = client->DownloadVersion(base::Context(), "n1", "v/1", existing);
  // The slash in the version is escaped as %2F and so stays within one path segment.
  EXPECT_EQ(server.Last().target, "/api/v1/nodes/n1/versions/v%2F1/content");
  // The content itself is valid, so the failure comes from the placing step and not from
  // verification.
  EXPECT_TRUE(ErrorText(status).starts_with("place downloaded file: ")) << ErrorText(status);
  EXPECT_TRUE(!status && status.error().Is(std::errc::file_exists));
  EXPECT_EQ(ReadFile(existing), "mine");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"out.txt"}));
}

// The caller learns the verified content before the file has the destination's name, and can
// still refuse it then: nothing is placed.
TEST(DownloadTest, TheCallerLearnsTheContentBeforeItIsPlaced) {
  // Both answers of the callback run against the same reply, so only the answer can explain the
  // different outcome.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    TempDir dir;
    ScriptServer server([](const RecordedRequest&, Connection& conn) {
      conn.Write(contentReply("hello", base::Sha256Hex("hello")));
    });
    auto client = NewClient(server);
    std::vector<std::string> seen;
    auto status = client->Download(
        base::Context(), "n1", dir.Path("out.txt"),
        [&](int64_t size, const std::string& sha256) -> base::Status {
          seen.push_back(std::to_string(size) + " " + sha256);
          // Looks at the disk from inside the callback, the one moment when the content is
          // verified but not yet placed.
          seen.push_back(std::filesystem::exists(dir.Path("out.txt")) ? "placed" : "not placed");
          if (refused) return base::Fail("not now");
          return base::Ok();
        });
    // Exactly two entries, so the callback ran once, with the size and the lower-case digest.
    EXPECT_EQ(seen, (std::vector<std::string>{"5 " + base::Sha256Hex("hello"), "not placed"}));
    if (refused) {
      // The callback's error comes back unchanged, with no prefix added.
      EXPECT_EQ(ErrorText(status), "not now");
      EXPECT_TRUE(dir.Names().empty());
    } else {
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(ReadFile(dir.Path("out.txt")), "hello");
    }
  }
}

TEST(DownloadTest, ACutBodyIsAReadFailureAndLeavesNothing) {
  TempDir dir;
  ScriptServer server([](const RecordedRequest&, Connection& conn) {
    // Promises 100 bytes and sends the 7 of "partial". Reply would have stated the true length, so
    // the head is written by hand.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Content-SHA256: " +
               base::Sha256Hex("x") + "\r\n\r\npartial");
    // Without this the server would keep the connection open for a next request, and the client
    // would wait for the other 93 bytes.
    conn.Close();
  });
  auto client = NewClient(server);
  auto status = client->Download(base::Context(), "n1", dir.Path("out.txt"));
  EXPECT_TRUE(ErrorText(status).starts_with("read download body: ")) << ErrorText(status);
  EXPECT_TRUE(dir.Names().empty());
}

TEST(DownloadTest, StreamsLargeContentThroughTheTemporaryFile) {
  TempDir dir;
  // The extra 3 bytes make the last piece a partial one for any buffer whose size is a power of
  // two.
  std::string content(5 * 1024 * 1024 + 3, '\0');
  // The pattern repeats every 251 bytes, a prime, so blocks of a power of two that are lost or
  // swapped change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  ScriptServer server([&](const RecordedRequest&, Connection& conn) {
    conn.Write(contentReply(content, base::Sha256Hex(content)));
  });
  auto client = NewClient(server);
  ASSERT_TRUE(client->Download(base::Context(), "n1", dir.Path("big.bin")));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 5 MB.
  EXPECT_TRUE(ReadFile(dir.Path("big.bin")) == content);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"big.bin"}));
}

}  // namespace
}  // namespace tarnwell::remote::testing
