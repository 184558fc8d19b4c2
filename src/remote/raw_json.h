// Finds the exact bytes of JSON values inside a document, for values that must be kept as the
// server sent them rather than re-encoded.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarnwell::remote {

// For each element of the top-level object's "data" array, the text of its "payload" member
// (nullopt when the element has none). Throws std::runtime_error on text that is not JSON.
std::vector<std::optional<std::string_view>> RawPayloadsOfData(std::string_view document);

}  // namespace tarnwell::remote
