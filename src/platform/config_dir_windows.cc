// The roaming application-data folder of the user (%APPDATA%), from the known-folder call: the
// registry's answer, which follows a redirected profile, rather than the environment's.
#include <windows.h>
// After windows.h; it declares the known folders and CoTaskMemFree too.
#include <shlobj.h>

#include "platform/config_dir.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {

base::Result<std::string> UserConfigDir() {
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(result)) {
    if (path != nullptr) CoTaskMemFree(path);
    DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result)
                                                            : static_cast<DWORD>(result);
    return windows::FailSystem("find the roaming application data folder", code);
  }
  std::string folder = windows::Utf8(path);
  CoTaskMemFree(path);
  return folder;
}

}  // namespace tarnwell::platform
