// Items that one device cannot hold (names or paths the local rules refuse) and uploads the
// server refuses for good: each is left aside with a notice the user can act on, and syncing
// goes on for everything else.
#include <gmock/gmock.h>

#include "two_way_fixture.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kSkippedNotice[] = "已跳过无法同步的路径：";

class OddItemsTest : public TwoWayTest {
 public:
  // A directory made in the cloud by another client (the web, a phone); its identifier.
  std::string RemoteDirectory(const std::string& parent, const std::string& name) {
    auto id = a_.client->CreateDirectory(ctx_, parent, name, base::NewUUID());
    EXPECT_TRUE(id) << name << ": " << (id ? "" : id.error().Text());
    return id ? *id : "";
  }
  void RenameRemote(const std::string& id, const std::string& name) {
    auto node = a_.client->GetNode(ctx_, id);
    ASSERT_TRUE(node) << node.error().Text();
    auto renamed = a_.client->UpdateNode(ctx_, id, node->LockVersion, name, "");
    ASSERT_TRUE(renamed) << renamed.error().Text();
  }

  // A few cycles of each device, every one of which must succeed.
  void Cycles(std::initializer_list<Device*> devices, int rounds = 3) {
    for (int round = 0; round < rounds; ++round) {
      for (Device* device : devices) {
        auto done = Cycle(*device);
        ASSERT_TRUE(done) << device->name << ": " << done.error().Text();
      }
    }
  }
  std::string Warning(const Device& device) {
    return device.store->Setting(ctx_, "sync_warning").value_or("?");
  }
  std::string Status(const Device& device) {
    auto state = device.store->State(ctx_);
    return state ? state->Status : "?";
  }

  Device c_;  // a device that joins later
};

struct RemoteCase {
  const char* name;
  std::string parent;  // made first below the synced directory, when not empty
  std::string odd;     // the item's name
};

class RemoteOddItemTest : public OddItemsTest, public ::testing::WithParamInterface<RemoteCase> {};

// Made in the cloud while two devices follow the feed, and met again by a third device that sets
// up its scope afterwards: left out with its contents, named in the warning, with what comes
// after it still arriving; renamed to a name the devices can hold, it comes down everywhere.
TEST_P(RemoteOddItemTest, IsLeftOutNamedAndArrivesOnceRenamed) {
  const RemoteCase& c = GetParam();
  std::string parent_id = remote_root_;
  std::string prefix;
  if (!c.parent.empty()) {
    parent_id = RemoteDirectory(remote_root_, c.parent);
    prefix = c.parent + "/";
    Cycles({&a_, &b_});
  }
  const std::string odd_id = RemoteDirectory(parent_id, c.odd);
  RemoteDirectory(odd_id, "inside");
  RemoteDirectory(remote_root_, "Later");
  const std::string named = kSkippedNotice + prefix + c.odd;

  Cycles({&a_, &b_});
  for (Device* device : {&a_, &b_}) {
    SCOPED_TRACE(device->name);
    EXPECT_TRUE(fs::is_directory(device->Abs("Later")));
    EXPECT_FALSE(device->store->NodeByID(ctx_, odd_id).has_value());
    EXPECT_EQ(Warning(*device), named);
    EXPECT_EQ(Status(*device), "online");
  }
  // A later local change still goes up.
  Write(a_, "after.txt", "after the odd item");
  Cycles({&a_, &b_});
  EXPECT_EQ(ReadFile(b_.Abs("after.txt")), "after the odd item");

  Join(c_, "C");
  Cycles({&c_});
  EXPECT_TRUE(fs::is_directory(c_.Abs("Later")));
  EXPECT_EQ(ReadFile(c_.Abs("after.txt")), "after the odd item");
  EXPECT_EQ(Warning(c_), named);
  EXPECT_EQ(Status(c_), "online");

  RenameRemote(odd_id, "renamed");
  Cycles({&a_, &b_, &c_});
  for (Device* device : {&a_, &b_, &c_}) {
    SCOPED_TRACE(device->name);
    EXPECT_TRUE(fs::is_directory(device->Abs(prefix + "renamed/inside")));
    EXPECT_EQ(Warning(*device), "");
  }
  EXPECT_TRUE(Converge());
}

INSTANTIATE_TEST_SUITE_P(
    Items, RemoteOddItemTest,
    ::testing::Values(RemoteCase{"ReservedCharacter", "", "a:b"},
                      RemoteCase{"DeviceName", "", "CON"},
                      // 120 + 1 + 121 units: each name fits, the path does not.
                      RemoteCase{"PathTooLong", std::string(120, 'p'), std::string(121, 'q')}),
    [](const auto& info) { return std::string(info.param.name); });

// A local path over the limit is never uploaded, whether it was there before the scope was set
// up or made afterwards; the warning names it and the rest of the folder syncs.
TEST_F(OddItemsTest, LocalPathOverTheLimitIsNeverUploaded) {
  const std::string dir(120, 'l');
  const std::string over = dir + "/" + std::string(120, 'm');  // 241 units
  Mkdirs(a_, dir);
  Cycles({&a_, &b_});
  Write(a_, over, "too deep");
  Write(a_, dir + "/ok.txt", "fine");
  Cycles({&a_, &b_});
  EXPECT_EQ(ReadFile(b_.Abs(dir + "/ok.txt")), "fine");
  EXPECT_FALSE(fs::exists(b_.Abs(over)));
  EXPECT_EQ(Warning(a_), "已跳过超长或非法路径：" + over);
  EXPECT_EQ(ServerTree().count(over), 0u);

  // A device whose folder already holds such a path when its scope is set up.
  Join(c_, "C");
  const std::string other = std::string(119, 'n') + "/" + std::string(121, 'o');
  Mkdirs(c_, std::string(119, 'n'));
  Write(c_, other, "also too deep");
  Cycles({&c_, &a_});
  EXPECT_TRUE(fs::is_directory(a_.Abs(std::string(119, 'n'))));
  EXPECT_FALSE(fs::exists(a_.Abs(other)));
  EXPECT_EQ(Warning(c_), "已跳过超长或非法路径：" + other);
  EXPECT_EQ(ServerTree().count(other), 0u);
  EXPECT_EQ(ReadFile(c_.Abs(other)), "also too deep");  // left where it is
}

// An upload the server refuses for good (the account's quota is full) waits for the user's
// attention while the uploads after it go on; once the quota allows it, the user's retry
// sends it.
TEST_F(OddItemsTest, UploadOverTheQuotaWaitsForAttentionWhileTheNextGoesOn) {
  const std::string admin_email = "quota-admin-" + base::NewUUID() + "@example.com";
  server_->Control("/_test/users",
                   {{"email", admin_email}, {"password", kPassword}, {"role", "admin"}});
  auto admin = remote::Client::New(server_->URL());
  ASSERT_TRUE(admin);
  auto session = (*admin)->Login(ctx_, admin_email, kPassword, base::NewUUID(), "Admin");
  ASSERT_TRUE(session) << session.error().Text();
  (*admin)->SetAccessToken(session->AccessToken);
  auto set_quota = [&](int64_t bytes) {
    auto users = (*admin)->ManagedUsers(ctx_, "");
    ASSERT_TRUE(users) << users.error().Text();
    for (const auto& user : users->Data) {
      if (user.ID != user_id_) continue;
      auto updated = (*admin)->UpdateManagedUser(ctx_, user.ID, user.LockVersion, std::nullopt,
                                                 std::nullopt, bytes);
      ASSERT_TRUE(updated) << updated.error().Text();
    }
  };
  set_quota(1000);

  Write(a_, "big.bin", std::string(4000, 'b'));
  Write(a_, "small.txt", "small");
  Cycles({&a_, &b_});
  EXPECT_EQ(ReadFile(b_.Abs("small.txt")), "small");
  EXPECT_FALSE(fs::exists(b_.Abs("big.bin")));
  EXPECT_EQ(*a_.store->AttentionCount(ctx_), 1);
  EXPECT_EQ(ReadFile(a_.Abs("big.bin")), std::string(4000, 'b'));
  // Saved later, still uploaded.
  Write(a_, "later.txt", "later");
  Cycles({&a_, &b_});
  EXPECT_EQ(ReadFile(b_.Abs("later.txt")), "later");

  // The user's retry ("重试传输") takes it up again; with room on the account it goes through.
  set_quota(1'000'000);
  auto requeued = a_.store->RequeueRefusedUploads(ctx_);
  ASSERT_TRUE(requeued);
  EXPECT_EQ(*requeued, 1);
  ASSERT_TRUE(Converge());
  EXPECT_EQ(*a_.store->AttentionCount(ctx_), 0);
  EXPECT_EQ(ReadFile(b_.Abs("big.bin")), std::string(4000, 'b'));
  ExpectNothingLost();
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
