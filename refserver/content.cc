/*
 * Sends a stored file as a download, reading it in pieces while the response is written instead of
 * loading it whole. ServeBlob opens the file and sets the headers, then leaves a callback that
 * shares ownership of the descriptor and closes it when the last copy goes.
 */
#include "content.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tarnwell::refserver {
namespace {

std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and for the table index: "é" is C3
  // A9 in UTF-8 and becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void ServeBlob(Call& call, const std::string& path, int64_t size, const std::string& sha256,
               const std::string& filename) {
  auto file = std::make_shared<OpenFile>();
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) throw ApiError(404, "NOT_FOUND", "content not found");
  call.res.status = 200;
  call.res.set_header("X-Content-SHA256", sha256);
  call.res.set_header("Content-Disposition",
                      "attachment; filename*=UTF-8''" + PercentEncode(filename));
  if (size == 0) {
    call.res.set_content("", "application/octet-stream");
    return;
  }
  int64_t limit = call.cut_response_after >= 0 ? call.cut_response_after : size;
  call.res.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [file, limit](size_t offset, size_t length, httplib::DataSink& sink) {
        // With size 1,000,000 and a cut at 300,000, full requests send 262,144 and then 37,856
        // bytes; the next call starts at the limit and fails, short of the announced length.
        if (static_cast<int64_t>(offset) >= limit) return false;  // cut under test control
        std::vector<char> buffer(std::min<size_t>(length, 256 * 1024));
        size_t want = std::min<size_t>(buffer.size(), static_cast<size_t>(limit) - offset);
        ssize_t n = pread(file->fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<size_t>(n));
      });
}

}  // namespace tarnwell::refserver
