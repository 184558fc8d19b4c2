// The per-user configuration folder and the platform the server is told about, on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/client_platform.h"
#include "platform/config_dir.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

TEST(ConfigDirWindowsTest, IsTheUsersRoamingApplicationDataFolder) {
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(dir->size() > 3 && (*dir)[1] == ':' && (*dir)[2] == '\\') << *dir;
  EXPECT_TRUE(dir->ends_with("\\AppData\\Roaming")) << *dir;
  DWORD attributes = GetFileAttributesW(windows::Wide(*dir).value().c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << *dir;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(ConfigDirWindowsTest, PlatformIsWindows) {
  EXPECT_EQ(kClientPlatform, "windows");
  EXPECT_EQ(kDefaultDeviceName, "Windows Desktop");
}

}  // namespace
}  // namespace tarnwell::platform
