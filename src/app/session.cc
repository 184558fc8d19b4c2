// Sign-in, sign-out, the refresh of the access token and the error filter.
#include <fmt/format.h>

#include "app/app.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/credential_store.h"
#include "remote/client.h"

namespace tarnwell::app {

namespace {

constexpr char kCredentialService[] = "tarnwell-desktop";
// A token with 60 seconds or less to live is refreshed before use; one with 61 seconds left is
// used as it is.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

bool blank(const std::string& text) { return base::TrimSpace(text).empty(); }

}  // namespace

// Names the refresh token's entry in the credential store. Login builds the same string from the
// new session, as config_ still describes the old one there; the two formats must stay equal, or a
// later refresh will not find the token.
std::string App::credentialAccount() const { return config_.Server + "|" + config_.UserID; }

// Reduces an error to what the page may show. A server error keeps its code and its two ids. Any
// other error is logged in full under a new UUID, and the user sees only that UUID, which leads
// back to the log entry.
base::Error App::safe(const base::Error& error) {
  if (const auto* api = error.As<remote::APIError>()) {
    return base::Error::New(fmt::format("{}（Trace ID: {}，Request ID: {}）", api->Code,
                                        api->TraceID, api->RequestID));
  }
  std::string correlation = base::NewUUID();
  logger_->Error("desktop operation failed", {{"correlation_id", correlation}, {"error", error}});
  return base::Error::New(fmt::format("操作失败，请重试；本地参考码：{}", correlation));
}

// Needs client_ to be set. A role other than "admin" or "user" leaves the saved role as it was.
void App::setSession(const remote::Session& session) {
  client_->SetAccessToken(session.AccessToken);
  if (session.User.Role == "admin" || session.User.Role == "user") {
    config_.UserRole = session.User.Role;
  }
  // An expiry that cannot be parsed becomes the default time, which makes the next ensureAccess
  // refresh. With a clock offset of 120 seconds, an expiry of 12:10:00 is kept as 12:08:00.
  auto expiry = base::ParseRFC3339(session.AccessTokenExpires);
  // The expiry is on the server's clock: its remaining life is judged by that clock, as the
  // server's latest answer stated it, not by ours.
  expiresAt_ = expiry ? *expiry - client_->ServerClockOffset() : base::Time{};
}

// Takes authMu_ itself, so a caller must not hold it. The lock stays held during a refresh: calls
// arriving meanwhile wait, then find the new expiry and reuse the token. The shared pointer keeps
// the client alive for the caller even if a logout drops client_.
base::Result<std::shared_ptr<remote::Client>> App::ensureAccess(const base::Context& ctx) {
  std::lock_guard auth(authMu_);
  if (startupErr_) return std::unexpected(*startupErr_);
  if (!client_ || config_.UserID.empty()) return base::Fail("not logged in");
  if (expiresAt_ - base::Now() > kRefreshMargin) return client_;
  TW_TRY(refreshLocked(ctx));
  return client_;
}

// The callback holds a bare pointer to its client. renewRefusedToken compares it with client_
// under authMu_ before calling through it, so a client that Login or Logout has replaced gets "not
// logged in" and cannot renew the new session.
void App::renewRefusedTokens(remote::Client& client) {
  const remote::Client* watched = &client;
  client.SetTokenRenewal([this, watched](const base::Context& ctx, const std::string& refused) {
    return renewRefusedToken(ctx, *watched, refused);
  });
}

base::Status App::renewRefusedToken(const base::Context& ctx, const remote::Client& client,
                                    const std::string& refused) {
  std::lock_guard auth(authMu_);
  if (startupErr_) return std::unexpected(*startupErr_);
  if (client_.get() != &client || config_.UserID.empty()) return base::Fail("not logged in");
  if (!client.HasAccessToken(refused)) return base::Ok();  // renewed by another call meanwhile
  return refreshLocked(ctx);
}

// The caller holds authMu_ and has made sure that client_ is set. Each step runs only if the one
// before succeeded, and setSession comes last, so a failure leaves the access token and expiry in
// use unchanged.
base::Status App::refreshLocked(const base::Context& ctx) {
  auto refresh_token = credentials_->Get(kCredentialService, credentialAccount());
  if (!refresh_token) {
    return base::Fail(
        base::Error::Wrap(refresh_token.error(), "load refresh token from OS credential store"));
  }
  auto session = client_->Refresh(ctx, *refresh_token);
  if (!session) return base::Fail(base::Error::Wrap(session.error(), "refresh desktop session"));
  // Checked before the token is stored; otherwise another user's refresh token would be saved
  // under this account. An answer without a user id is accepted.
  if (!session->User.ID.empty() && session->User.ID != config_.UserID) {
    return base::Fail("refreshed session changed user identity");
  }
  // The refresh token has been rotated, so the new one is stored before the session is used; a
  // restart then reads the current token.
  if (auto stored = credentials_->Set(kCredentialService, credentialAccount(),
                                      session->RefreshToken);
      !stored) {
    return base::Fail(base::Error::Wrap(stored.error(), "persist rotated refresh token"));
  }
  setSession(*session);
  return base::Ok();
}

// All three locks are taken together, since the client, the store and the config change as one;
// scoped_lock acquires them without deadlock. Sign-in, opening the store and saving the token use
// local variables first, so a failure in any of them leaves the previous session in place.
base::Result<AppStatus> App::Login(const std::string& server, const std::string& email,
                                   const std::string& password, const std::string& device_name) {
  std::scoped_lock locks(syncMu_, transferMu_, authMu_);
  if (startupErr_) return std::unexpected(safe(*startupErr_));
  auto client = remote::Client::New(server);
  if (!client) return base::Fail("服务器地址无效：" + client.error().Text());
  if (blank(email) || password.empty() || blank(device_name)) {
    return base::Fail("请填写邮箱、密码和设备名称");
  }
  auto session = (*client)->Login(ctx_, email, password, config_.InstanceID, device_name);
  if (!session) return std::unexpected(safe(session.error()));
  const std::string base_url = (*client)->BaseURL();
  auto store = openStore(ctx_, base_url, session->User.ID);
  if (!store) return std::unexpected(safe(store.error()));
  if (auto saved = credentials_->Set(kCredentialService, base_url + "|" + session->User.ID,
                                     session->RefreshToken);
      !saved) {
    (void)(*store)->Close();
    return std::unexpected(
        safe(base::Error::Wrap(saved.error(), "save refresh token in OS credential store")));
  }

  // From here on the previous session is being replaced.
  if (store_) (void)store_->Close();
  store_ = std::move(*store);
  client_ = std::move(*client);
  renewRefusedTokens(*client_);
  config_.Server = base_url;
  config_.UserID = session->User.ID;
  config_.DeviceID = session->Device.ID;
  setSession(*session);

  if (auto paused = pauseLegacySync(ctx_); !paused) return std::unexpected(safe(paused.error()));
  // A failed lookup only skips the restart of the watch and does not fail the sign-in. An empty
  // root is passed on as well.
  if (auto root = activeSyncRoot(ctx_); root) restartWatchLocked(*root);
  if (auto saved = saveConfig(); !saved) return std::unexpected(safe(saved.error()));
  syncTrigger_.Post();
  return statusLocked();
}

// Works through a client of its own that ends with the call, so a session already open is not
// touched and no lock is needed.
base::Status App::Register(const std::string& server, const std::string& email,
                           const std::string& password) {
  if (blank(email) || !validDesktopAccountPassword(password)) {
    return base::Fail(
        "请填写邮箱；密码须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符");
  }
  auto client = remote::Client::New(server);
  if (!client) return base::Fail("服务器地址无效");
  if (auto done = (*client)->Register(ctx_, base::TrimSpace(email), password); !done) {
    return std::unexpected(safe(done.error()));
  }
  return base::Ok();
}

base::Status App::CompletePasswordSetup(const std::string& server, const std::string& token,
                                        const std::string& password) {
  if (blank(token)) return base::Fail("请输入一次性密码设置凭证");
  if (!validDesktopAccountPassword(password)) {
    return base::Fail("新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符");
  }
  auto client = remote::Client::New(server);
  if (!client) return base::Fail("服务器地址无效");
  if (auto done = (*client)->CompletePasswordSetup(ctx_, token, password); !done) {
    return std::unexpected(safe(done.error()));
  }
  return base::Ok();
}

base::Status App::ChangePassword(const std::string& current_password,
                                 const std::string& new_password) {
  if (current_password.empty()) return base::Fail("请输入当前密码");
  if (!validDesktopAccountPassword(new_password)) {
    return base::Fail("新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符");
  }
  // Compared byte for byte, after the rules on form, so that a malformed password gets the more
  // specific message.
  if (new_password == current_password) return base::Fail("新密码不能与当前密码相同");
  return call([&](remote::Client& client) {
    return client.ChangePassword(ctx_, current_password, new_password);
  });
}

base::Status App::Logout() {
  std::scoped_lock locks(syncMu_, transferMu_, authMu_);
  stopWatchLocked();
  // With an expired token the server is not asked, and a failed remote logout is only logged: the
  // user can sign out locally while offline.
  if (client_ && expiresAt_ > base::Now()) {
    if (auto out = client_->Logout(ctx_); !out) {
      logger_->Warn("remote logout failed", {{"error", out.error()}});
    }
  }
  // Must run before Server and UserID are cleared, as the account name is built from them. A
  // missing entry counts as deleted. Any other failure returns with both still set, so another
  // Logout can try the deletion again.
  if (!config_.Server.empty() && !config_.UserID.empty()) {
    auto removed = credentials_->Delete(kCredentialService, credentialAccount());
    if (!removed && !removed.error().Is(platform::ErrCredentialNotFound)) {
      return std::unexpected(safe(base::Error::Wrap(removed.error(), "delete stored refresh token")));
    }
  }
  if (store_) {
    (void)store_->Close();
    store_.reset();
  }
  client_.reset();
  expiresAt_ = base::Time{};
  // InstanceID and ScopeVersion are kept: they belong to the installation and outlast the user.
  config_.Server.clear();
  config_.UserID.clear();
  config_.DeviceID.clear();
  config_.UserRole.clear();
  if (auto saved = saveConfig(); !saved) return std::unexpected(safe(saved.error()));
  return base::Ok();
}

}  // namespace tarnwell::app
