// The server's structured refusal, carried as a typed payload inside wrapped errors.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::remote {

struct APIError {
  int Status = 0;  // HTTP status of the response, filled in by the client
  std::string Code;
  std::string Message;  // kept, never shown
  bool Retryable = false;
  std::string TraceID;
  std::string RequestID;

  // "remote CODE (HTTP 404, trace T, request R)"; the server's message is left out.
  std::string Error() const;
  // The error value that carries this record, findable with As<APIError>() at any depth.
  base::Error ToError() const;
};

// The server error somewhere in the chain of `error`, or null.
inline const APIError* FindAPIError(const base::Error& error) { return error.As<APIError>(); }

}  // namespace tarnwell::remote
