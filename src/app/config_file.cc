// config.json: the atomic save.
#include <string>

#include "app/app.h"
#include "base/uuid.h"
#include "platform/files.h"

namespace tarnwell::app {

base::Status App::saveConfig() {
  std::string json = EncodeSavedConfig(config_);
  const std::string temp = configDir_ + "/config-" + base::NewUUID() + ".tmp";
  auto file = platform::File::CreateExclusive(temp);
  if (!file) {
    return base::Fail(base::Error::Wrap(file.error(), "create desktop configuration temp file"));
  }
  // Whatever happens below, the temporary name must not outlive this call; the file is closed
  // first (Windows removes an open file's name only when it closes).
  struct RemoveTemp {
    platform::File& file;
    const std::string& path;
    bool armed = true;
    ~RemoveTemp() {
      if (!armed) return;
      file = platform::File();
      (void)platform::RemoveFile(path);
    }
  } remove_temp{*file, temp};

  if (auto written = file->WriteAll(json.data(), json.size()); !written) {
    return base::Fail(base::Error::Wrap(written.error(), "write desktop configuration"));
  }
  if (auto flushed = file->Flush(); !flushed) {
    return base::Fail(base::Error::Wrap(flushed.error(), "sync desktop configuration"));
  }
  if (auto closed = file->Close(); !closed) {
    return base::Fail(base::Error::Wrap(closed.error(), "close desktop configuration"));
  }
  if (auto replaced = platform::RenameReplacing(temp, configDir_ + "/config.json"); !replaced) {
    return base::Fail(base::Error::Wrap(replaced.error(), "replace desktop configuration"));
  }
  remove_temp.armed = false;
  return base::Ok();
}

}  // namespace tarnwell::app
