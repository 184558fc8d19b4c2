// Shares, devices and administration against the reference server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "refserver_fixture.h"

namespace tarnwell::testing {
namespace {

using ::testing::HasSubstr;

// Exercises shares, devices and account administration through the app, checking each call's
// answer and then, for most changes, a fresh listing. The fixture gives each test its own new
// account, which is why exact counts such as one share or two devices hold although the server is
// shared. Some identifiers are passed through upper first, to show that the app matches them
// whatever their letter case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(AppRefServerTest, ShareWithPasswordAndLimitUsesTheClientURL) {
  auto ids = Seed(root_id_, {{"shared.txt", "hello"}});
  const std::string node = ids.at("shared.txt");
  // The lifetime is in seconds, here three days or 259200; the last two arguments are the password
  // and the download limit.
  auto created = app_->CreateShare(node, 3 * 86400, "ab12", 5);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_FALSE(created->Token.empty());
  EXPECT_EQ(created->URL, server_->URL() + "/share/" + created->Token);
  EXPECT_TRUE(created->HasPassword);

  auto shares = app_->Shares("");
  ASSERT_TRUE(shares.has_value());
  ASSERT_EQ(shares->Data.size(), 1u);
  EXPECT_EQ(shares->Data[0].ID, created->ID);
  EXPECT_EQ(shares->Data[0].MaxDownloads, 5);
  EXPECT_TRUE(shares->Data[0].RevokedAt.empty());

  // An empty password and a limit of 0 mean none: the answer carries no MaxDownloads at all, not a
  // zero.
  auto open = app_->CreateShare(node, 86400, "", 0);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->HasPassword);
  EXPECT_FALSE(open->MaxDownloads.has_value());

  ASSERT_TRUE(app_->RevokeShare(created->ID).has_value());
  shares = app_->Shares("");
  ASSERT_TRUE(shares.has_value());
  // The check holds whether or not the list still includes the revoked share; if it does, the
  // entry must carry a revocation time.
  for (const auto& share : shares->Data) {
    if (share.ID == created->ID) {
      EXPECT_FALSE(share.RevokedAt.empty());
    }
  }
}

TEST_F(AppRefServerTest, DeviceRenameAndRevokeButNotTheOwnDevice) {
  auto other = OtherDevice("Spare Desktop");
  auto devices = app_->Devices("");
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->Data.size(), 2u);
  // The list's order is not assumed: whichever entry is not this device is the spare. It is a
  // copy, so it keeps its old lock version after the rename.
  const remote::Device spare =
      devices->Data[0].ID == device_id_ ? devices->Data[1] : devices->Data[0];
  ASSERT_NE(spare.ID, device_id_);

  auto renamed = app_->RenameDevice(spare.ID, spare.LockVersion, "  Old Laptop  ");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  EXPECT_EQ(renamed->Name, "Old Laptop");
  // The first rename used up this lock version, so sending it again must be refused.
  auto stale = app_->RenameDevice(spare.ID, spare.LockVersion, "Again");
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error().Text(), HasSubstr("（Trace ID: "));

  // The app must recognise its own device even in upper case, and refuse with its own message.
  auto own = app_->RevokeDevice(upper(device_id_));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().Text(), "请使用退出登录结束当前设备会话");
  ASSERT_TRUE(app_->RevokeDevice(spare.ID).has_value());

  devices = app_->Devices("");
  ASSERT_TRUE(devices.has_value());
  for (const auto& device : devices->Data) {
    // Comparing the two booleans checks both directions: the spare has a revocation time and the
    // other device has none.
    EXPECT_EQ(device.RevokedAt.has_value(), device.ID == spare.ID) << device.ID;
  }
  // The revoked device's session no longer works; ours still does.
  EXPECT_FALSE(other->Root(base::Context::Background()).has_value());
  EXPECT_TRUE(app_->Root().has_value());
}

TEST_F(AppRefServerTest, AdministratorCreatesUpdatesAndResetsAccountsButNotTheOwn) {
  auto created = app_->CreateManagedUser("  member@example.com ", "user", 1 << 20);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_FALSE(created->PasswordSetupToken.empty());

  auto users = app_->AdminUsers("");
  ASSERT_TRUE(users.has_value());
  // Points into users->Data, so that list must stay unchanged until the update below has read the
  // lock version.
  const remote::ManagedUser* member = nullptr;
  for (const auto& user : users->Data) {
    if (user.ID == created->ID) member = &user;
  }
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->Email, "member@example.com");
  EXPECT_EQ(member->QuotaBytes, 1 << 20);

  // A quota of -1 leaves the quota alone: it is still 1 << 20, or 1048576 bytes, afterwards, while
  // role and status change.
  auto updated =
      app_->UpdateManagedUser(upper(created->ID), member->LockVersion, "admin", "disabled", -1);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(updated->Role, "admin");
  EXPECT_EQ(updated->Status, "disabled");
  EXPECT_EQ(updated->QuotaBytes, 1 << 20);

  auto reset = app_->ResetManagedUserPassword(upper(created->ID));
  ASSERT_TRUE(reset.has_value()) << reset.error().Text();
  EXPECT_EQ(reset->UserID, created->ID);
  EXPECT_FALSE(reset->PasswordSetupToken.empty());

  auto own = app_->ResetManagedUserPassword(upper(user_id_));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().Text(), "请在账户页修改当前管理员密码");
}

}  // namespace
}  // namespace tarnwell::testing
