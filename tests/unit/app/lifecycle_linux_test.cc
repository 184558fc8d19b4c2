// Start-up on Linux: what the configuration folder holds is the user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.h"
#include "temp_dir.h"

namespace tarnwell::app {
namespace {

// Starts the application once in an empty temporary folder and checks the permission bits of the
// directory and the two files it creates; the helper masks st_mode with 0777, so the file type and
// the set-id and sticky bits stay out of the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LifecycleLinuxTest, FirstStartWritesConfigAndLogOwnerOnly) {
  testing::TempDir dir;
  AppOptions options;
  options.user_config_dir = dir.path();
  auto app = App::NewApp(std::move(options));
  ASSERT_FALSE(app->StartupError().has_value()) << app->StartupError()->Text();
  const std::string config_dir = dir.path() + "/Tarnwell";
  EXPECT_EQ(modeOf(config_dir), 0700u);
  EXPECT_EQ(modeOf(config_dir + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(config_dir + "/desktop.log"), 0600u);
}

}  // namespace
}  // namespace tarnwell::app
