/*
 * Hashes a local file piece by piece and hands out a digest only when the file looks the same
 * before and after the read. The path is examined first and then opened; from there on, reading
 * and the later look both go through the open handle. Size and modification time from the first
 * look are the baseline for the last check.
 */
#include "syncengine/fingerprint.h"

#include <memory>
#include <vector>

#include "base/sha256.h"
#include "platform/file_identity.h"

namespace tarnwell::syncengine {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr size_t kHashBufferBytes = 256 * 1024;
constexpr char kUnsupported[] = "local sync source is not a supported regular file";
constexpr char kChanged[] = "local file changed during scan";

// An index is unique only within its device, so both must match.
bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.index == b.index;
}

}  // namespace

Result<std::string> digestFile(const platform::File& file) {
  std::vector<char> buffer(kHashBufferBytes);
  base::Sha256 hash;
  int64_t offset = 0;
  while (true) {
    auto n = file.ReadAt(offset, buffer.data(), buffer.size());
    if (!n) return Fail(Error::Wrap(n.error(), "hash local file"));
    // Zero bytes read means the end, so an empty file gets the digest of no input. With full
    // reads, a 600 KiB file is read at offsets 0, 262144 and 524288, then ends at 614400.
    if (*n == 0) return hash.FinishHex();
    hash.Update(buffer.data(), *n);
    offset += static_cast<int64_t>(*n);
  }
}

Result<FileDigest> stableDigest(const std::string& path) {
  return internal::stableDigestWithHook(path, nullptr);
}

Result<std::string> fileIdentity(const std::string& path) { return platform::FileIdentity(path); }

namespace internal {

Result<FileDigest> stableDigestWithHook(const std::string& path,
                                        const std::function<void()>& after_read) {
  auto before = platform::LinkInfo(path);
  if (!before) return Fail(Error::Wrap(before.error(), "stat local file before hash"));
  if (before->kind != platform::FileInfo::Kind::kRegular || before->size > kMaxSyncFileBytes) {
    return Fail(kUnsupported);
  }

  // No link is followed and a pipe swapped in meanwhile cannot block the open.
  auto file = platform::File::OpenNoFollow(path);
  if (!file) return Fail(Error::Wrap(file.error(), "open local file for hash"));
  auto opened = file->Info();
  if (!opened) return Fail(Error::Wrap(opened.error(), "stat local file before hash"));
  // Another entry took the name between the first look and the open.
  if (!sameFile(*opened, *before)) return Fail(kChanged);

  auto digest = digestFile(*file);
  if (!digest) return Fail(digest.error());
  if (after_read) after_read();

  auto after = file->Info();
  if (!after) return Fail(Error::Wrap(after.error(), "stat local file after hash"));
  // Comparing with the look before the open also catches a change made between that look and the
  // first read.
  if (after->size != before->size || after->modified_ns != before->modified_ns) {
    return Fail(kChanged);
  }
  return FileDigest{before->size, std::move(*digest)};
}

}  // namespace internal
}  // namespace tarnwell::syncengine
