// How a second start of the program reaches the copy that owns the configuration folder: it
// asks that copy to show its window, then leaves without touching the folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// Runs on the listener's thread with the startup identifier the asking start got from its
// launcher (empty when it had none or sent a malformed one); answers whether the window is
// now shown.
using ActivationHandler = std::function<bool(const std::string& startup_id)>;

class ActivationListener {
 public:
  // Listens at `path`, a name in the configuration folder that only the folder's owner may
  // use. A socket left there by a killed copy is replaced; any other file makes it fail and is
  // left alone. Only the same user's processes are answered.
  static base::Result<std::unique_ptr<ActivationListener>> Start(const std::string& path,
                                                                 ActivationHandler handler);
  // Stops listening and removes the socket.
  virtual ~ActivationListener() = default;

 protected:
  ActivationListener() = default;
};

// Asks the copy listening at `path` to show its window. Fails when nobody listens there, the
// copy does not answer within a few seconds or its window could not be shown.
base::Status RequestActivation(const std::string& path, const std::string& startup_id);

// Whether a startup identifier may travel to the running copy: 1 to 256 printable ASCII
// characters without blanks (launchers' identifiers and activation tokens are of this kind).
bool ValidStartupID(const std::string& startup_id);

}  // namespace tarnwell::platform
