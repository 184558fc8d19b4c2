// Fingerprints of a local file: its content digest, a digest taken only while the file held
// still, and its file-system identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace tarnwell::syncengine {

// Largest file the sync engine hashes and uploads: 20 GiB.
inline constexpr int64_t kMaxSyncFileBytes = 21474836480;

struct FileDigest {
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// SHA-256 of the whole content of an open file.
base::Result<std::string> digestFile(const platform::File& file);

// Size and digest of a regular file that did not change while it was read. Links, directories
// and special files are refused, as is anything above kMaxSyncFileBytes.
base::Result<FileDigest> stableDigest(const std::string& path);

// The entry's file identity (see platform::FileIdentity).
base::Result<std::string> fileIdentity(const std::string& path);

namespace internal {
// stableDigest with a hook that runs after the content was read and before the second look, so
// tests can change the file at exactly that moment.
base::Result<FileDigest> stableDigestWithHook(const std::string& path,
                                              const std::function<void()>& after_read);
}  // namespace internal

}  // namespace tarnwell::syncengine
