// Creation, start-up restore of the profile, and the window's start and stop hooks.
#include "app/app.h"
#include "app/config_folder.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "remote/client.h"

namespace tarnwell::app {

namespace {

// The whole file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> readOptionalFile(const std::string& path) {
  auto file = platform::File::OpenForReading(path);
  if (!file) {
    if (file.error().Is(std::errc::no_such_file_or_directory)) {
      return std::optional<std::string>();
    }
    return base::Fail(base::Error::Wrap(file.error(), "open " + path));
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    auto n = file->ReadAt(static_cast<int64_t>(content.size()), buffer, sizeof buffer);
    if (!n) return base::Fail(base::Error::Wrap(n.error(), "read " + path));
    if (*n == 0) return std::optional<std::string>(std::move(content));
    content.append(buffer, *n);
  }
}

}  // namespace

std::unique_ptr<App> App::NewApp(AppOptions options) {
  // One heap for every thread: cycles run on the sync loop's thread and on the caller's, and
  // with a heap per thread each kept a whole scan's worth of freed memory (85 MiB against 55
  // cycling at 100,000 files). Allocation here is never contended enough to need more.
  platform::UseOneHeapForAllThreads();
  std::unique_ptr<App> app(new App(std::move(options)));
  app->initProfile();
  app->initLogger();
  return app;
}

App::App(AppOptions options) : options_(std::move(options)) {
  logger_ = options_.default_logger ? options_.default_logger : base::Logger::Default();
  credentials_ =
      options_.credentials
          ? options_.credentials
          : std::shared_ptr<platform::CredentialStore>(platform::NewSystemCredentialStore());
}

App::~App() {
  // Loops and the watcher end before the members they use go away.
  if (loopScope_) loopScope_->Cancel();
  {
    std::lock_guard lock(watchCancelMu_);
    if (watchCancel_) watchCancel_->Cancel();
  }
  syncLoopThread_ = {};
  notificationLoopThread_ = {};
  watchThread_ = {};
  // Without the stop hook (tests, a failed start) the log is still open; Windows would keep
  // its folder from being removed while it is.
  if (logFile_ != nullptr) {
    logFile_ = nullptr;
    logger_->CloseFile();
  }
}

void App::initProfile() {
  auto folder = FindConfigFolder(options_.user_config_dir);
  if (!folder) {
    startupErr_ = base::Error::Wrap(folder.error(), "find user configuration directory");
    return;
  }
  configDir_ = *folder;
  if (auto made = MakeConfigFolder(configDir_); !made) {
    startupErr_ = base::Error::Wrap(made.error(), "create user configuration directory");
    return;
  }
  auto content = readOptionalFile(configDir_ + "/config.json");
  if (!content) {
    startupErr_ = base::Error::Wrap(content.error(), "read desktop configuration");
    return;
  }
  if (*content && !(*content)->empty()) {
    if (auto decoded = DecodeSavedConfig(**content, &config_); !decoded) {
      startupErr_ = base::Error::Wrap(decoded.error(), "decode desktop configuration");
      return;
    }
  }
  if (!base::ParseUUID(config_.InstanceID)) {
    config_.InstanceID = base::NewUUID();
    if (auto saved = saveConfig(); !saved) {
      startupErr_ = saved.error();
      return;
    }
  }
  if (!config_.Server.empty() && !config_.UserID.empty()) {
    auto client = remote::Client::New(config_.Server);
    if (!client) {
      startupErr_ = base::Error::Wrap(client.error(), "restore desktop profile");
      return;
    }
    auto store = openStore(base::Context::Background(), config_.Server, config_.UserID);
    if (!store) {
      startupErr_ = base::Error::Wrap(store.error(), "restore desktop profile");
      return;
    }
    client_ = std::move(*client);
    renewRefusedTokens(*client_);
    store_ = std::move(*store);
  }
  if (auto paused = pauseLegacySync(base::Context::Background()); !paused) {
    startupErr_ = base::Error::Wrap(paused.error(), "secure legacy desktop sync");
  }
}

void App::startup(const base::Context& ctx) {
  loopScope_ = std::make_unique<base::CancelScope>(ctx);
  ctx_ = loopScope_->Get();
  startLoops();
  syncTrigger_.Post();
}

void App::shutdown() {
  {
    std::lock_guard lock(watchCancelMu_);
    if (watchCancel_) watchCancel_->Cancel();
  }
  {
    // Only the pointer needs the lock: the store closes after its running operation.
    std::lock_guard auth(authMu_);
    if (store_) {
      if (auto closed = store_->Close(); !closed) {
        logger_->Error("close local state", {{"error", closed.error()}});
      }
    }
  }
  if (logFile_ != nullptr) {
    logFile_ = nullptr;
    logger_->CloseFile();
  }
}

}  // namespace tarnwell::app
