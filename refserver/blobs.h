// Content files stored by SHA-256 under DATA/blobs, and upload part files under DATA/uploads.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::refserver {

class Blobs {
 public:
  explicit Blobs(const std::string& data_dir);
  std::string PathOf(const std::string& sha256) const;
  bool Has(const std::string& sha256) const;
  std::string TempPath() const;  // a fresh name in DATA/tmp
  // Moves a finished temporary file into place under its digest (dropping it if present).
  void Adopt(const std::string& temp_path, const std::string& sha256) const;
  std::string Put(std::string_view content) const;  // small contents (seeding); returns digest
  void Remove(const std::string& sha256) const;
  std::string UploadDir(const std::string& upload_id) const;
  std::string PartPath(const std::string& upload_id, int64_t number) const;

 private:
  std::string root_;
};

}  // namespace tarnwell::refserver
