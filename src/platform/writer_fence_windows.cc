// The fence is the sharing mode of our own open handle: reading, renaming and deleting stay
// allowed, writing does not, so a writer's open fails with a sharing violation while we hold it
// and one that already has the file open for writing makes our open fail the same way.
#include "platform/support_windows.h"
#include "platform/writer_fence.h"

namespace tarnwell::platform {

const base::Error ErrFileInUse =
    base::Error::New("local file is open for writing by another program");

base::Result<WriterFence> WriterFence::Hold(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(base::Error::Wrap(wide.error(), "open local file"));
  windows::Handle file(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return base::Fail(ErrFileInUse);
    return windows::FailSystem("open local file", code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info)) {
    return windows::FailSystem("open local file", GetLastError());
  }
  // As a link is on Linux: never followed, and not a file to fence.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return windows::FailSystem("open local file", ERROR_CANT_RESOLVE_FILENAME);
  }
  return WriterFence(reinterpret_cast<intptr_t>(file.Release()), true);
}

WriterFence::WriterFence(WriterFence&& other) noexcept
    : handle_(other.handle_), held_(other.held_) {
  other.handle_ = -1;
  other.held_ = false;
}

WriterFence::~WriterFence() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool WriterFence::WriterWaiting() const { return false; }

}  // namespace tarnwell::platform
