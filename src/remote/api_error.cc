/*
 * Renders a server refusal as one line of text and wraps the record in an error carrying both.
 */
#include "remote/api_error.h"

#include <fmt/format.h>

namespace tarnwell::remote {

std::string APIError::Error() const {
  return fmt::format("remote {} (HTTP {}, trace {}, request {})", Code, Status, TraceID, RequestID);
}

base::Error APIError::ToError() const { return base::Error::WithPayload(*this, Error()); }

}  // namespace tarnwell::remote
