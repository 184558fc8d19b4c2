/*
 * Keeps each content file under a path derived from its SHA-256, so equal contents share one file.
 * New bytes are written under a TempPath() name and then handed to Adopt, which moves them to
 * their digest; Put does both steps for contents in memory. Upload parts lie in one folder per
 * upload and survive a restart, unlike the temporary files.
 */
#include "blobs.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "util.h"

namespace tarnwell::refserver {

namespace fs = std::filesystem;

Blobs::Blobs(const std::string& data_dir) : root_(data_dir) {
  fs::create_directories(root_ + "/blobs");
  fs::create_directories(root_ + "/uploads");
  fs::remove_all(root_ + "/tmp");  // leftovers of an abrupt stop
  fs::create_directories(root_ + "/tmp");
}

std::string Blobs::PathOf(const std::string& sha256) const {
  // A digest starting with "ab12" lands in blobs/ab/, which spreads the files over at most 256
  // folders.
  return root_ + "/blobs/" + sha256.substr(0, 2) + "/" + sha256;
}

bool Blobs::Has(const std::string& sha256) const {
  std::error_code ec;
  return fs::is_regular_file(PathOf(sha256), ec);
}

std::string Blobs::TempPath() const { return root_ + "/tmp/" + NewUuid(); }

void Blobs::Adopt(const std::string& temp_path, const std::string& sha256) const {
  std::string target = PathOf(sha256);
  std::error_code ec;
  // An error here can be ignored because the rename below would then fail and throw.
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (fs::exists(target, ec)) {
    fs::remove(temp_path, ec);
    fs::last_write_time(target, fs::file_time_type::clock::now(), ec);  // fresh for the sweeper
    return;
  }
  // Within one file system a rename shows readers the whole file or none of it.
  fs::rename(temp_path, target, ec);
  if (ec) throw std::runtime_error("store content: " + ec.message());
}

std::string Blobs::Put(std::string_view content) const {
  std::string sha = Sha256Hex(content);
  if (Has(sha)) return sha;
  std::string temp = TempPath();
  {
    std::ofstream out(temp, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("write content");
  }
  Adopt(temp, sha);
  return sha;
}

void Blobs::Remove(const std::string& sha256) const {
  std::error_code ec;
  fs::remove(PathOf(sha256), ec);
}

std::string Blobs::UploadDir(const std::string& upload_id) const {
  return root_ + "/uploads/" + upload_id;
}

std::string Blobs::PartPath(const std::string& upload_id, int64_t number) const {
  return UploadDir(upload_id) + "/" + std::to_string(number);
}

}  // namespace tarnwell::refserver
