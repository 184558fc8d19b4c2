// The application object: every method the page calls, the profile, and the background loops.
// Methods live in one source file per concern (lifecycle, session, status, scope, files,
// transfers, account).
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/records.h"
#include "app/saved_config.h"
#include "app/shell_port.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/timefmt.h"
#include "base/wake_signal.h"
#include "remote/records.h"

namespace tarnwell::localdb {
class Store;
}
namespace tarnwell::remote {
class Client;
}
namespace tarnwell::platform {
class CredentialStore;
}

namespace tarnwell::app {

// What the program passes in; tests replace the configuration folder, the shell and the logger.
struct AppOptions {
  // Used instead of the user's configuration directory when set (the "Tarnwell" folder is
  // still created inside it).
  std::optional<std::string> user_config_dir;
  ShellPort* shell = nullptr;
  // The system's store when unset (the Secret Service, Credential Manager).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The logger used before desktop.log is open (text on standard error by default).
  std::shared_ptr<base::Logger> default_logger;
};

class App {
 public:
  static std::unique_ptr<App> NewApp(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start and stop hooks of the window.
  void startup(const base::Context& ctx);
  void shutdown();

  // Session (session.cc).
  base::Result<AppStatus> Login(const std::string& server, const std::string& email,
                                const std::string& password, const std::string& device_name);
  base::Status Register(const std::string& server, const std::string& email,
                        const std::string& password);
  base::Status CompletePasswordSetup(const std::string& server, const std::string& token,
                                     const std::string& password);
  base::Status ChangePassword(const std::string& current_password,
                              const std::string& new_password);
  base::Status Logout();

  // Status and background sync control (status.cc, sync_control.cc).
  base::Result<AppStatus> Status();
  base::Status SyncNow();
  base::Status PauseSync();
  base::Status ResumeSync();
  base::Status RebuildSyncIndex();

  // Sync scope (scope.cc).
  base::Result<SyncScopePreview> PrepareSyncScope(const std::string& directory_id);
  base::Result<AppStatus> ApplySyncScope(const std::string& local_root,
                                         const std::string& directory_id);
  base::Status StopSync();

  // Cloud file operations (files.cc).
  base::Result<remote::Node> Root();
  base::Result<remote::Page<remote::Node>> ListNodes(const std::string& parent,
                                                     const std::string& cursor);
  base::Result<remote::Page<remote::Node>> Search(const std::string& name,
                                                  const std::string& cursor);
  base::Result<remote::Page<remote::RecentEntry>> Recent(const std::string& cursor);
  base::Result<remote::Page<remote::FavoriteEntry>> Favorites(const std::string& cursor);
  base::Status SetFavorite(const std::string& node, bool favorite);
  base::Result<remote::Page<remote::TrashEntry>> Trash(const std::string& cursor);
  base::Result<remote::Page<remote::Version>> Versions(const std::string& node,
                                                       const std::string& cursor);
  base::Result<remote::Page<remote::Conflict>> Conflicts(const std::string& cursor);
  base::Status CreateDirectory(const std::string& parent, const std::string& name);
  base::Status RenameNode(const std::string& node, int64_t lock_version, const std::string& name);
  base::Status MoveNode(const std::string& node, int64_t lock_version,
                        const std::string& new_parent);
  base::Status CopyNode(const std::string& node, const std::string& target_parent);
  base::Status TrashNode(const std::string& node);
  base::Status RestoreNode(const std::string& node);
  base::Result<remote::PurgeOperation> PurgeNode(const std::string& node);
  base::Status RestoreVersion(const std::string& node, const std::string& version,
                              const std::string& base_version);
  base::Status ResolveConflict(const std::string& conflict, const std::string& choice,
                               const std::string& base_version,
                               const std::string& resolution_version);
  base::Status BatchTrash(const std::vector<BatchNode>& nodes);

  // Manual uploads and downloads (transfers.cc).
  base::Status PickAndUpload(const std::string& directory);
  base::Status UploadPaths(const std::string& directory, const std::vector<std::string>& paths);
  base::Status ResumeTransfers();
  base::Status DownloadNode(const std::string& node);
  base::Status DownloadVersion(const std::string& node, const std::string& version,
                               int64_t number);

  // Shares, devices, storage and administration (account.cc).
  base::Result<remote::StorageUsage> StorageUsage();
  base::Result<remote::Page<remote::Device>> Devices(const std::string& cursor);
  base::Result<remote::RenamedDevice> RenameDevice(const std::string& device, int64_t lock_version,
                                                   const std::string& name);
  base::Status RevokeDevice(const std::string& device);
  base::Result<remote::Page<remote::Share>> Shares(const std::string& cursor);
  base::Result<remote::CreatedShare> CreateShare(const std::string& node, int64_t expires_in_seconds,
                                                 const std::string& password,
                                                 int64_t max_downloads);
  base::Status RevokeShare(const std::string& share);
  base::Result<remote::Page<remote::ManagedUser>> AdminUsers(const std::string& cursor);
  base::Result<remote::CreatedManagedUser> CreateManagedUser(const std::string& email,
                                                             const std::string& role,
                                                             int64_t quota_bytes);
  base::Result<remote::ManagedUser> UpdateManagedUser(const std::string& user,
                                                      int64_t lock_version,
                                                      const std::string& role,
                                                      const std::string& status,
                                                      int64_t quota_bytes);
  base::Result<remote::ManagedPasswordReset> ResetManagedUserPassword(const std::string& user);

  // Read-only views for the program entry and tests.
  const std::string& ConfigDir() const { return configDir_; }
  const std::optional<base::Error>& StartupError() const { return startupErr_; }

 private:
  explicit App(AppOptions options);

  // Lifecycle (lifecycle.cc, profile.cc, log_setup.cc).
  void initProfile();
  void initLogger();
  base::Status saveConfig();  // caller holds authMu_ (or runs before any thread starts)
  base::Result<std::unique_ptr<localdb::Store>> openStore(const base::Context& ctx,
                                                          const std::string& server,
                                                          const std::string& user_id);
  base::Status pauseLegacySync(const base::Context& ctx);
  void startLoops();

  // Session internals (session.cc).
  base::Result<std::shared_ptr<remote::Client>> ensureAccess(const base::Context& ctx);
  void setSession(const remote::Session& session);  // caller holds authMu_
  // Refreshes the session with the stored refresh token; caller holds authMu_.
  base::Status refreshLocked(const base::Context& ctx);
  // Lets `client` renew a token the server refused (its clock may run ahead of ours).
  void renewRefusedTokens(remote::Client& client);
  base::Status renewRefusedToken(const base::Context& ctx, const remote::Client& client,
                                 const std::string& refused);
  // The error the page sees: a server error as its code and identifiers, anything else as the
  // generic message with a reference code that the log holds with the full text.
  base::Error safe(const base::Error& error);
  // The guarded call: a client with a fresh token, the operation, the error filter.
  template <typename Op>
  auto call(Op&& op) -> decltype(op(std::declval<remote::Client&>())) {
    auto client = ensureAccess(ctx_);
    if (!client) return std::unexpected(safe(client.error()));
    auto result = op(**client);
    if (!result) return std::unexpected(safe(result.error()));
    return result;
  }
  std::string credentialAccount() const;  // caller holds authMu_

  // Status internals (status.cc, sync_control.cc, loops.cc).
  base::Result<AppStatus> statusLocked();
  void beginSyncRequest();
  void markSyncRunning();
  void finishSyncRequest(const base::Status& result);
  base::Status changeSyncStatus(const std::string& status);
  base::Result<std::string> activeSyncRoot(const base::Context& ctx);
  void restartWatchLocked(const std::string& local_root);  // caller holds syncMu_
  void stopWatchLocked();                                   // caller holds syncMu_
  void syncLoop(const base::Context& ctx);
  void notificationLoop(const base::Context& ctx);

  // Scope internals (scope.cc).
  base::Result<bool> legacySyncPending(const base::Context& ctx);
  base::Status useScopedStoreLocked();  // caller holds syncMu_
  // The generation change, its save and the swap; caller holds syncMu_, transferMu_, authMu_.
  base::Status swapToScopedStoreLocked(std::unique_ptr<localdb::Store>* legacy);
  base::Status countRemoteScope(const base::Context& ctx, remote::Client& client,
                                const std::string& directory_id, SyncScopePreview* preview);

  // Transfer internals (transfers.cc).
  base::Status runUpload(const base::Context& ctx, remote::Client& client,
                         localdb::Transfer transfer);

  AppOptions options_;

  base::Context ctx_;  // set by startup
  std::unique_ptr<base::CancelScope> loopScope_;  // ends the loops when the App goes away
  std::string configDir_;
  // Written with authMu_ held; the identity fields and the scope generation only with syncMu_
  // held as well, so either lock reads them. The role changes on refresh, under authMu_ alone.
  SavedConfig config_;
  // Replaced only with syncMu_, transferMu_ and authMu_ all held; read under any one of them
  // (the sync cycle under syncMu_, manual transfers under transferMu_, the status under
  // authMu_). The store itself serialises its own operations.
  std::unique_ptr<localdb::Store> store_;
  std::shared_ptr<remote::Client> client_;  // guarded by authMu_
  base::Time expiresAt_{};                  // guarded by authMu_; zero when unknown
  std::mutex syncMu_;
  std::mutex transferMu_;
  std::mutex authMu_;
  std::shared_mutex syncStatusMu_;
  int syncRequests_ = 0;     // guarded by syncStatusMu_
  std::string syncMessage_;  // guarded by syncStatusMu_
  base::WakeSignal syncTrigger_;
  // Guarded by syncMu_ for restarts; watchCancelMu_ (a leaf lock) also guards the pointer so
  // the stop hook can cancel without taking syncMu_.
  std::unique_ptr<base::CancelScope> watchCancel_;
  std::mutex watchCancelMu_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::FILE* logFile_ = nullptr;
  std::optional<base::Error> startupErr_;  // set once at start-up, never cleared

  std::jthread syncLoopThread_;
  std::jthread notificationLoopThread_;
  std::jthread watchThread_;
};

// "%s (版本 %d)%s": the name without its extension, the number, the extension.
std::string versionDownloadFilename(const std::string& name, int64_t number);

// The account-password rule: valid UTF-8, at most 512 bytes, 12 to 128 code points, no control
// characters (U+0000-U+001F, U+007F-U+009F).
bool validDesktopAccountPassword(const std::string& password);
// Trims Unicode white space; acceptable when 1 to 255 bytes of valid UTF-8 without control
// characters remain.
std::pair<std::string, bool> normalizeDesktopDeviceName(const std::string& name);
// Parses as a UUID in any standard form and is not the all-zero UUID; the canonical form.
std::optional<std::string> validIdentifier(const std::string& text);

// The name of a profile database: SHA-256 of server, 0x00, user, in hex; "-scope-v2" for the
// scoped generation; ".sqlite".
std::string ProfileFileName(const std::string& server, const std::string& user_id,
                            int64_t scope_version);

}  // namespace tarnwell::app
