// The baseline for many small uploads: the least a program must do to upload files one by one
// through the server's upload sessions (create, one part, complete), on one reused connection
// with libcurl, keeping no state of its own.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::bench {

struct UploadFile {
  std::string name;     // under the parent directory on the server
  std::string content;  // small enough for one part
};

// Uploads every file under `parent_id`; Die on the first failure.
void CurlUploadLoop(const std::string& url, const std::string& token, const std::string& parent_id,
                    const std::vector<UploadFile>& files);

}  // namespace tarnwell::bench
