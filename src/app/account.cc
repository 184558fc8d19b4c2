// Shares, devices, storage and the administration of managed accounts. Every argument is checked
// here first, so a refused one never costs a request or a token refresh.
#include <optional>

#include "app/app.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "remote/client.h"

namespace tarnwell::app {

namespace {

// Turns the page's plain arguments into remote requests for storage, devices, shares and managed
// accounts. Placeholder values such as -1 for a quota, 0 for a download limit or an empty role
// become absent optionals on the way. App::call then obtains a client through ensureAccess, runs
// the lambda and passes any error through safe, whereas a refusal made here returns its own
// message directly. RevokeDevice and ResetManagedUserPassword also compare their target with the
// signed-in identity in config_, which they copy under authMu_.
constexpr int64_t kMinShareSeconds = 86400;
// 365 days of 86400 seconds; both bounds are themselves accepted.
constexpr int64_t kMaxShareSeconds = 31536000;
constexpr int64_t kMaxShareDownloads = 1000000;
// Lies outside the valid range of 0 to kMaxQuota, so a quota of 0 remains a real value distinct
// from none given.
constexpr int64_t kNoQuota = -1;
constexpr int64_t kMaxQuota = 9007199254740991;  // 2^53 - 1, exact in every JSON reader

constexpr char kAccountInvalid[] = "账户无效，请刷新后重试";
constexpr char kRoleInvalid[] = "账户角色无效";
constexpr char kQuotaInvalid[] = "存储配额无效";
constexpr char kDeviceInvalid[] = "设备记录无效";

// An empty password passes because a share may go without one. The length is counted in bytes, but
// the loop admits ASCII only: two Chinese characters take 6 bytes in UTF-8, pass the size test and
// are refused at their first byte.
bool validSharePassword(const std::string& password) {
  if (password.empty()) return true;
  if (password.size() < 4 || password.size() > 6) return false;
  for (char c : password) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter) return false;
  }
  return true;
}

bool validQuota(int64_t quota) { return quota == kNoQuota || (quota >= 0 && quota <= kMaxQuota); }

// Expects a value that validQuota has accepted; -1 becomes absent, while 0 is sent as 0.
std::optional<int64_t> givenQuota(int64_t quota) {
  if (quota == kNoQuota) return std::nullopt;
  return quota;
}

std::optional<std::string> givenText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

base::Result<remote::StorageUsage> App::StorageUsage() {
  // Here and below the lambdas capture by reference, which holds because call runs them before it
  // returns.
  return call([&](remote::Client& client) { return client.StorageUsage(ctx_); });
}

base::Result<remote::Page<remote::Device>> App::Devices(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Devices(ctx_, cursor); });
}

base::Result<remote::RenamedDevice> App::RenameDevice(const std::string& device,
                                                      int64_t lock_version,
                                                      const std::string& name) {
  if (!validIdentifier(device)) return base::Fail(kDeviceInvalid);
  // The 1 to 255 byte limit applies after trimming, and the trimmed name is what gets sent: "
  // Laptop " becomes "Laptop", while a name of spaces alone is refused.
  auto [trimmed, acceptable] = normalizeDesktopDeviceName(name);
  if (!acceptable) return base::Fail("设备名称必须为 1 到 255 字节");
  if (lock_version <= 0) return base::Fail("设备版本无效，请刷新后重试");
  return call([&](remote::Client& client) {
    return client.RenameDevice(ctx_, device, lock_version, trimmed);
  });
}

base::Status App::RevokeDevice(const std::string& device) {
  // The canonical form is needed for the comparison below: the same UUID typed in upper case would
  // otherwise differ from the stored DeviceID and slip past the check.
  auto canonical = validIdentifier(device);
  if (!canonical) return base::Fail(kDeviceInvalid);
  std::string own_device;
  {
    // The lock covers only the copy. It must be released before call, because ensureAccess hands
    // out the client that authMu_ guards and a std::mutex cannot be locked twice by one thread.
    std::lock_guard auth(authMu_);
    own_device = config_.DeviceID;
  }
  // Signing out ends this installation's own session; revoking it here would strand it.
  if (*canonical == own_device) return base::Fail("请使用退出登录结束当前设备会话");
  return call([&](remote::Client& client) { return client.RevokeDevice(ctx_, device); });
}

base::Result<remote::Page<remote::Share>> App::Shares(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.Shares(ctx_, cursor); });
}

base::Result<remote::CreatedShare> App::CreateShare(const std::string& node,
                                                    int64_t expires_in_seconds,
                                                    const std::string& password,
                                                    int64_t max_downloads) {
  if (!validIdentifier(node)) return base::Fail("请选择有效的文件或目录");
  if (expires_in_seconds < kMinShareSeconds || expires_in_seconds > kMaxShareSeconds) {
    return base::Fail("分享有效期必须为 1 到 365 天");
  }
  if (!validSharePassword(password)) {
    return base::Fail("分享密码必须为4-6位字母或数字，不区分大小写");
  }
  // 0 is let through as the form for no limit, though the message speaks of 1 to 1000000; only
  // negative or larger values fail.
  if (max_downloads < 0 || max_downloads > kMaxShareDownloads) {
    return base::Fail("最多下载次数必须为 1 到 1000000，或留空表示不限次数");
  }
  std::optional<int64_t> limit;
  // 5 is sent as a limit of 5, while 0 leaves the optional empty.
  if (max_downloads > 0) limit = max_downloads;
  return call([&](remote::Client& client) {
    return client.CreateShare(ctx_, node, expires_in_seconds, password, limit);
  });
}

base::Status App::RevokeShare(const std::string& share) {
  if (!validIdentifier(share)) return base::Fail("分享记录无效");
  return call([&](remote::Client& client) { return client.RevokeShare(ctx_, share); });
}

base::Result<remote::Page<remote::ManagedUser>> App::AdminUsers(const std::string& cursor) {
  return call([&](remote::Client& client) { return client.ManagedUsers(ctx_, cursor); });
}

base::Result<remote::CreatedManagedUser> App::CreateManagedUser(const std::string& email,
                                                                const std::string& role,
                                                                int64_t quota_bytes) {
  const std::string trimmed = base::TrimSpace(email);
  if (trimmed.empty()) return base::Fail("请输入用户邮箱");
  // The role is mandatory here, unlike in UpdateManagedUser, where an empty one means it is not
  // being changed.
  if (role != "user" && role != "admin") return base::Fail(kRoleInvalid);
  if (!validQuota(quota_bytes)) return base::Fail(kQuotaInvalid);
  return call([&](remote::Client& client) {
    // The UUID is made inside the lambda, which call runs once, so repeating this method with
    // equal arguments sends a different one.
    return client.CreateManagedUser(ctx_, trimmed, role, givenQuota(quota_bytes), base::NewUUID());
  });
}

base::Result<remote::ManagedUser> App::UpdateManagedUser(const std::string& user,
                                                         int64_t lock_version,
                                                         const std::string& role,
                                                         const std::string& status,
                                                         int64_t quota_bytes) {
  auto canonical = validIdentifier(user);
  // A missing or non-positive lock version gets the same message as a bad identifier, since
  // refreshing the list is the remedy for both.
  if (!canonical || lock_version <= 0) return base::Fail(kAccountInvalid);
  if (!role.empty() && role != "user" && role != "admin") return base::Fail(kRoleInvalid);
  if (!status.empty() && status != "active" && status != "disabled" &&
      status != "pending_deletion") {
    return base::Fail("账户状态无效");
  }
  if (!validQuota(quota_bytes)) return base::Fail(kQuotaInvalid);
  // At least one of the three settings must be given. A quota of 0 counts as a change, so empty
  // role and status with quota 0 still go to the server.
  if (role.empty() && status.empty() && quota_bytes == kNoQuota) {
    return base::Fail("账户设置没有变化");
  }
  return call([&](remote::Client& client) {
    // Empty texts and the -1 quota become absent here, which keeps "not given" distinct from a
    // value to set.
    return client.UpdateManagedUser(ctx_, *canonical, lock_version, givenText(role),
                                    givenText(status), givenQuota(quota_bytes));
  });
}

base::Result<remote::ManagedPasswordReset> App::ResetManagedUserPassword(const std::string& user) {
  auto canonical = validIdentifier(user);
  if (!canonical) return base::Fail(kAccountInvalid);
  std::string own_user;
  {
    // As in RevokeDevice, the identity is copied under a short lock that ends before call.
    std::lock_guard auth(authMu_);
    own_user = config_.UserID;
  }
  // Their own password administrators change on the account page, where the current one is
  // asked for.
  if (*canonical == own_user) return base::Fail("请在账户页修改当前管理员密码");
  return call([&](remote::Client& client) {
    return client.ResetManagedUserPassword(ctx_, *canonical, base::NewUUID());
  });
}

}  // namespace tarnwell::app
