// Verified downloads: streamed into an exclusive temporary file beside the destination, checked
// against the declared length and SHA-256, then linked into place without replacing anything.
#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "platform/files.h"
#include "remote/endpoint_helpers.h"

namespace tarnwell::remote {

namespace {

// Bounds the memory of a download, whatever the size of the file.
constexpr size_t kCopyChunk = 256 * 1024;
constexpr int kTempNameAttempts = 10000;

// The temporary name is removed on every exit; the file is closed if still open.
class TempFile {
 public:
  // The file is closed before its name is removed, as Windows may refuse to delete an open file.
  // The result is ignored because after a successful named download the name is already gone.
  ~TempFile() {
    file_ = platform::File();
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  // `directory` has to be on the destination's file system, because a hard link cannot cross from
  // one to another.
  base::Status Create(const std::string& directory) {
    // An unnamed file first: a process killed mid-download then leaves nothing behind.
    if (auto anonymous = platform::File::CreateUnnamed(directory)) {
      file_ = std::move(*anonymous);
      return base::Ok();
    }
    // Reached when no unnamed file could be made, whatever the reason; that error is dropped and a
    // named file is tried instead.
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string candidate =
          directory + "/.tarnwell-" + std::to_string(static_cast<uint32_t>(random())) + ".part";
      // Exclusive creation makes a name clash fail instead of opening a file that belongs to
      // another download.
      auto created = platform::File::CreateExclusive(candidate);
      if (created) {
        file_ = std::move(*created);
        path_ = std::move(candidate);
        return base::Ok();
      }
      // Only a clash is worth another random name; an error such as a missing directory or denied
      // access would repeat, so it ends the loop at once.
      if (!created.error().Is(std::errc::file_exists)) return base::Fail(created.error());
    }
    return base::Fail(base::Error::FromErrno(EEXIST));
  }
  platform::File& file() { return file_; }
  const std::string& path() const { return path_; }
  bool anonymous() const { return path_.empty(); }

 private:
  platform::File file_;
  // Empty as long as the file has no name; the destructor and downloadContent both choose their
  // steps by this.
  std::string path_;
};

// Copies at most `limit` bytes of the body into the file and the hasher; returns the count.
base::Result<int64_t> copyBody(Response& response, platform::File& file, base::Sha256& hasher,
                               int64_t limit) {
  std::vector<char> buffer(kCopyChunk);
  int64_t copied = 0;
  while (copied < limit) {
    // With a limit of 300001 and full reads, the first asks for 262144 bytes and the second for
    // the remaining 37857.
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, buffer.size()));
    auto n = response.Read(buffer.data(), want);
    if (!n) return base::Fail(n.error());
    // The body ended before the limit. This is no error here: the caller compares the returned
    // count with the declared length.
    if (*n == 0) break;
    // File and hasher get the same bytes in the same order, so the digest stands for what was
    // written without reading the file back.
    TW_TRY(file.WriteAll(buffer.data(), *n));
    hasher.Update(buffer.data(), *n);
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

}  // namespace

base::Result<std::string> Client::Download(const base::Context& ctx, std::string_view node,
                                           const std::string& destination,
                                           const BeforePlaceFunc& before_place) {
  // Escaping keeps an identifier with "/" or "?" in it from changing which path is requested.
  return downloadContent(ctx, "/api/v1/nodes/" + escapeSegment(node) + "/content", destination,
                         before_place);
}

base::Result<std::string> Client::DownloadVersion(const base::Context& ctx, std::string_view node,
                                                  std::string_view version,
                                                  const std::string& destination) {
  return downloadContent(
      ctx,
      "/api/v1/nodes/" + escapeSegment(node) + "/versions/" + escapeSegment(version) + "/content",
      destination, nullptr);
}

base::Result<std::string> Client::downloadContent(const base::Context& ctx, const std::string& path,
                                                  const std::string& destination,
                                                  const BeforePlaceFunc& before_place) {
  auto response = request(ctx, "GET", path, nullptr, "", {}, true);
  if (!response) return base::Fail(response.error());
  Response& r = **response;
  // Any other status counts as a refusal, even another 2xx, because only a full 200 answer is
  // checked and placed below.
  if (r.Status() != 200) return base::Fail(decodeError(r));
  const std::string declared_digest = r.HeaderValue("X-Content-SHA256");
  const int64_t length = r.ContentLength();
  // A SHA-256 in hexadecimal is 64 characters. Without a length and a digest there is nothing to
  // verify against, so the download stops before any file is made. A length of 0 is valid.
  if (declared_digest.size() != 64 || length < 0) {
    return base::Fail("download lacks a valid length or SHA-256");
  }
  if (!base::HexDecode(declared_digest)) {
    return base::Fail(base::Error::Wrap(base::Error::New("invalid hexadecimal digits"),
                                        "invalid download SHA-256"));
  }
  // From here on each early return runs the destructor, which cleans up the temporary file.
  TempFile temp;
  if (auto created = temp.Create(platform::DirectoryOf(destination)); !created) {
    return base::Fail(base::Error::Wrap(created.error(), "create download temp file"));
  }
  base::Sha256 hasher;
  // One byte past the declared length shows a body that is longer than declared.
  auto copied = copyBody(r, temp.file(), hasher, length + 1);
  if (!copied) return base::Fail(base::Error::Wrap(copied.error(), "read download body"));
  // For a declared length of 10 the copy limit is 11: a longer body gives 11 and a cut one fewer
  // than 10, and both fail before the digest is computed.
  if (*copied != length || hasher.FinishHex() != declared_digest) {
    return base::Fail("download length or SHA-256 mismatch");
  }
  // The content is flushed before the destination name exists, so the name does not appear ahead
  // of its data.
  TW_TRY_WRAP(temp.file().Flush(), "sync downloaded file");
  // Runs after verification and before the link, so an error from the callback leaves only the
  // temporary file to discard.
  if (before_place) TW_TRY(before_place(length, declared_digest));
  if (temp.anonymous()) {
    // An unnamed file exists only while it is open, so it has to be linked before Close; the named
    // case below closes first.
    TW_TRY_WRAP(temp.file().LinkAs(destination), "place downloaded file");
    TW_TRY_WRAP(temp.file().Close(), "close downloaded file");
    return declared_digest;
  }
  TW_TRY_WRAP(temp.file().Close(), "close downloaded file");
  // The link gives the same file a second name, so no content is copied, and removing the
  // temporary name afterwards leaves the destination intact.
  TW_TRY_WRAP(platform::HardLink(temp.path(), destination), "place downloaded file");
  TW_TRY_WRAP(platform::RemoveFile(temp.path()), "remove verified download temp file");
  return declared_digest;
}

}  // namespace tarnwell::remote
