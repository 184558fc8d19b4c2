// Streams stored content to a response with its exact length and digest.
#pragma once

#include <cstdint>
#include <string>

#include "http.h"

namespace tarnwell::refserver {

// 404 NOT_FOUND when the content file is missing.
void ServeBlob(Call& call, const std::string& path, int64_t size, const std::string& sha256,
               const std::string& filename);

}  // namespace tarnwell::refserver
