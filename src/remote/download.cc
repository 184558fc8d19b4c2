// Verified downloads: streamed into an exclusive temporary file beside the destination, checked
// against the declared length and SHA-256, then linked into place without replacing anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "remote/endpoint_helpers.h"

namespace tarnwell::remote {

namespace {

// Streams a response body to disk while hashing it, and gives the file its final name only once
// length and digest agree with the response headers. Both public calls build a path and meet in
// downloadContent, which checks the headers before touching the disk, has TempFile open a file in
// the destination's directory, lets copyBody feed the same bytes to file and hasher, then syncs
// and links. TempFile owns the descriptor and any name, so early returns clean up through its
// destructor. A nameless file must be linked before its descriptor is closed; a named one is
// closed first.
constexpr size_t kCopyChunk = 256 * 1024;
constexpr int kTempNameAttempts = 10000;

// Reads errno itself, so call it straight after the failing system call, before anything else can
// overwrite the value.
base::Error errnoError(std::string_view context) {
  return base::Error::Wrap(base::Error::FromErrno(errno), context);
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and "b.txt" gives ".". The temporary file must share
// the destination's filesystem, because a hard link cannot cross filesystems.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary name is removed on every exit; the descriptor is closed if still open.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Status Create(const std::string& directory) {
    // An unnamed file first: a process killed mid-download then leaves nothing behind.
    int anonymous = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Any failure here falls through to a named file, so filesystems without O_TMPFILE still work.
    // On success path_ stays empty, which is what anonymous() tests.
    if (anonymous >= 0) {
      fd_ = anonymous;
      return base::Ok();
    }
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      std::string candidate =
          directory + "/.tarnwell-" + std::to_string(static_cast<uint32_t>(random())) + ".part";
      // O_EXCL makes an existing name fail with EEXIST, so a file belonging to another download is
      // never opened.
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return base::Ok();
      }
      // Only a name collision is worth another draw; a missing directory or denied permission
      // would fail the same way each time.
      if (errno != EEXIST) return base::Fail(base::Error::FromErrno(errno));
    }
    return base::Fail(base::Error::FromErrno(EEXIST));
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool anonymous() const { return path_.empty(); }
  // Closes the descriptor, reporting the outcome.
  int Close() {
    int fd = fd_;
    // Cleared before closing, even if the close fails, so the destructor cannot close a number
    // that another thread has since been given.
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A write may take fewer bytes than offered: if 102400 of 262144 are accepted, the next call
// starts there with 159744 left. An interrupted call wrote nothing and is repeated unchanged.
base::Status writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

// Copies at most `limit` bytes of the body into the file and the hasher; returns the count.
base::Result<int64_t> copyBody(Response& response, int fd, base::Sha256& hasher, int64_t limit) {
  std::vector<char> buffer(kCopyChunk);
  int64_t copied = 0;
  while (copied < limit) {
    // Keeps the last read within the limit: with a limit of 300001 and a full first chunk of
    // 262144, the next read asks for 37857.
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, buffer.size()));
    auto n = response.Read(buffer.data(), want);
    if (!n) return base::Fail(n.error());
    // Zero bytes means the body ended. A short count is not an error here; the caller compares it
    // with the declared length.
    if (*n == 0) break;
    TW_TRY(writeAll(fd, buffer.data(), *n));
    hasher.Update(buffer.data(), *n);
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

}  // namespace

base::Result<std::string> Client::Download(const base::Context& ctx, std::string_view node,
                                           const std::string& destination) {
  return downloadContent(ctx, "/api/v1/nodes/" + escapeSegment(node) + "/content", destination);
}

base::Result<std::string> Client::DownloadVersion(const base::Context& ctx, std::string_view node,
                                                  std::string_view version,
                                                  const std::string& destination) {
  return downloadContent(
      ctx,
      "/api/v1/nodes/" + escapeSegment(node) + "/versions/" + escapeSegment(version) + "/content",
      destination);
}

base::Result<std::string> Client::downloadContent(const base::Context& ctx, const std::string& path,
                                                  const std::string& destination) {
  auto response = request(ctx, "GET", path, nullptr, "", {}, true);
  if (!response) return base::Fail(response.error());
  Response& r = **response;
  if (r.Status() != 200) return base::Fail(decodeError(r));
  const std::string declared_digest = r.HeaderValue("X-Content-SHA256");
  const int64_t length = r.ContentLength();
  // A SHA-256 is 32 bytes, hence 64 hexadecimal digits. Without both values the body could not be
  // verified, so the call stops before creating a file.
  if (declared_digest.size() != 64 || length < 0) {
    return base::Fail("download lacks a valid length or SHA-256");
  }
  if (!base::HexDecode(declared_digest)) {
    return base::Fail(base::Error::Wrap(base::Error::New("invalid hexadecimal digits"),
                                        "invalid download SHA-256"));
  }
  TempFile temp;
  if (auto created = temp.Create(directoryOf(destination)); !created) {
    return base::Fail(base::Error::Wrap(created.error(), "create download temp file"));
  }
  base::Sha256 hasher;
  // One byte past the declared length shows a body that is longer than declared.
  auto copied = copyBody(r, temp.fd(), hasher, length + 1);
  if (!copied) return base::Fail(base::Error::Wrap(copied.error(), "read download body"));
  // For a declared length of 10, a longer body counts 11 and a truncated one perhaps 8; both fail
  // before the digest is computed.
  if (*copied != length || hasher.FinishHex() != declared_digest) {
    return base::Fail("download length or SHA-256 mismatch");
  }
  // The contents are flushed before the destination name exists, so a crash should not leave that
  // name pointing at unwritten data.
  if (::fsync(temp.fd()) != 0) return base::Fail(errnoError("sync downloaded file"));
  if (temp.anonymous()) {
    // Linked by its descriptor; like link(2), never over an existing entry.
    std::string self = "/proc/self/fd/" + std::to_string(temp.fd());
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file
    // rather than the entry itself. The descriptor must still be open here.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return base::Fail(errnoError("place downloaded file"));
    }
    if (temp.Close() != 0) return base::Fail(errnoError("close downloaded file"));
    return declared_digest;
  }
  if (temp.Close() != 0) return base::Fail(errnoError("close downloaded file"));
  // Fails with EEXIST if the destination exists, where rename would silently replace it.
  if (::link(temp.path().c_str(), destination.c_str()) != 0) {
    return base::Fail(errnoError("place downloaded file"));
  }
  // Both names now refer to the same file, so removing the temporary one leaves the destination
  // intact.
  if (::unlink(temp.path().c_str()) != 0) {
    return base::Fail(errnoError("remove verified download temp file"));
  }
  return declared_digest;
}

}  // namespace tarnwell::remote
