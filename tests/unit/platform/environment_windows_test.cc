// The environment read as UTF-8 on Windows, where the narrow getenv gives the ANSI code page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/environment.h"

namespace tarnwell::platform {
namespace {

TEST(EnvironmentWindowsTest, ValuesOutsideTheCodePageArriveAsUtf8) {
  struct Case {
    const wchar_t* value;
    std::string utf8;
  } cases[] = {
      {L"plain", "plain"},
      {L"\u00c4rger", "\u00c4rger"},
      {L"\u540c\u6b65 \U0001F600", "\u540c\u6b65 \U0001F600"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(_wputenv_s(L"TARNWELL_ENVIRONMENT_TEST", c.value), 0);
    EXPECT_EQ(EnvironmentVariable("TARNWELL_ENVIRONMENT_TEST"), c.utf8);
  }
  // An empty value removes a variable on Windows.
  ASSERT_EQ(_wputenv_s(L"TARNWELL_ENVIRONMENT_TEST", L""), 0);
  EXPECT_EQ(EnvironmentVariable("TARNWELL_ENVIRONMENT_TEST"), std::nullopt);
}

TEST(EnvironmentWindowsTest, NamesOutsideAsciiAndIllFormedNames) {
  ASSERT_EQ(_wputenv_s(L"TARNWELL_\u00c9T\u00c9", L"1"), 0);
  EXPECT_EQ(EnvironmentVariable("TARNWELL_\u00c9T\u00c9"), "1");
  EXPECT_EQ(EnvironmentVariable("TARNWELL_NEVER_SET_ANYWHERE"), std::nullopt);
  EXPECT_EQ(EnvironmentVariable("TARNWELL_\xff"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::platform
