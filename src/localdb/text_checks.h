// Checks on texts the store is given.
#pragma once

#include <string_view>

namespace tarnwell::localdb {

// True when the text is empty or only Unicode white space.
bool IsBlank(std::string_view text);
// True when the bytes are one well-formed JSON document.
bool ValidJSON(std::string_view bytes);

}  // namespace tarnwell::localdb
