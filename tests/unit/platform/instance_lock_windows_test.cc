// The lock that keeps a second copy away from a configuration folder: refused while held, gone
// with a killed holder, never kept alive by programs the holder started, and no link followed.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "platform/instance_lock.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::WidePathOf;
using testing::WindowsTempDir;

constexpr wchar_t kChildVariable[] = L"TARNWELL_TEST_LOCK_CHILD";

// This test program started again as a helper: "hold:<path>" takes the lock and says whether it
// got it on its output; "wait" only waits. Either waits to be ended.
[[maybe_unused]] const bool kRanAsChild = [] {
  wchar_t role[2048] = {};
  if (GetEnvironmentVariableW(kChildVariable, role, 2048) == 0) return false;
  std::string text = windows::Utf8(role);
  std::optional<InstanceLock> lock;
  if (text.starts_with("hold:")) {
    auto taken = InstanceLock::TryAcquire(text.substr(5));
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), taken ? "1" : "0", 1, &wrote, nullptr);
    if (taken) lock.emplace(std::move(*taken));
  }
  Sleep(INFINITE);
  return true;
}();

// A helper process of the role; its output, when asked for, is read through `output`.
struct Child {
  PROCESS_INFORMATION info{};
  HANDLE output = nullptr;

  ~Child() {
    if (info.hProcess != nullptr) {
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, INFINITE);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
    if (output != nullptr) CloseHandle(output);
  }
  void Kill() {
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
  }
};

bool Start(Child& child, const std::string& role, bool inherit_handles) {
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  // Should the role not arrive, the helper runs no test.
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=-*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE write_end = nullptr;
  if (!inherit_handles) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&child.output, &write_end, &inheritable, 0)) return false;
    SetHandleInformation(child.output, HANDLE_FLAG_INHERIT, 0);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  SetEnvironmentVariableW(kChildVariable, windows::Wide(role).value().c_str());
  BOOL started = CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &child.info);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  if (write_end != nullptr) CloseHandle(write_end);
  return started != FALSE;
}

bool Held(const std::string& path) {
  auto again = InstanceLock::TryAcquire(path);
  if (again) return false;
  EXPECT_TRUE(again.error().Is(ErrLockHeld)) << again.error().Text();
  return true;
}

TEST(InstanceLockWindowsTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.lock";
  std::optional<InstanceLock> first;
  {
    auto taken = InstanceLock::TryAcquire(path);
    ASSERT_TRUE(taken) << taken.error().Text();
    first.emplace(std::move(*taken));
  }
  EXPECT_TRUE(Held(path));
  // A moved lock is still the one lock.
  InstanceLock moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(Held(path));
  { InstanceLock gone = std::move(moved); }
  EXPECT_FALSE(Held(path));
}

TEST(InstanceLockWindowsTest, KilledHolderLeavesNoLock) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.lock";
  Child child;
  ASSERT_TRUE(Start(child, "hold:" + path, false)) << GetLastError();
  char byte = 0;
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(child.output, &byte, 1, &got, nullptr) && got == 1) << GetLastError();
  ASSERT_EQ(byte, '1');
  EXPECT_TRUE(Held(path));
  child.Kill();
  EXPECT_FALSE(Held(path));
}

TEST(InstanceLockWindowsTest, ProgramsTheHolderStartedDoNotKeepIt) {
  WindowsTempDir dir;
  const std::string path = dir / "desktop.lock";
  Child helper;
  {
    auto taken = InstanceLock::TryAcquire(path);
    ASSERT_TRUE(taken) << taken.error().Text();
    // Started while the lock is held, inheriting every inheritable handle, alive after it.
    ASSERT_TRUE(Start(helper, "wait", true)) << GetLastError();
  }
  EXPECT_FALSE(Held(path));
}

TEST(InstanceLockWindowsTest, UnusableLockFileIsAnErrorOfItsOwn) {
  WindowsTempDir dir;
  const std::string path = dir / "missing\\desktop.lock";
  auto taken = InstanceLock::TryAcquire(path);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().Is(ErrLockHeld));
  EXPECT_TRUE(taken.error().Is(std::errc::no_such_file_or_directory)) << taken.error().Text();
  EXPECT_NE(taken.error().Text().find(path), std::string::npos) << taken.error().Text();
}

TEST(InstanceLockWindowsTest, ALinkAtTheNameIsNotFollowed) {
  WindowsTempDir dir;
  if (!testing::MakeLink(dir / "link", dir / "elsewhere", false)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  auto taken = InstanceLock::TryAcquire(dir / "link");
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().Is(ErrLockHeld));
  EXPECT_NE(taken.error().Text().find(dir / "link"), std::string::npos) << taken.error().Text();
  EXPECT_EQ(GetFileAttributesW(WidePathOf(dir / "elsewhere").c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace tarnwell::platform
