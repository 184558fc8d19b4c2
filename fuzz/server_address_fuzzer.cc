// The server address rules: an accepted address means the same host to the HTTP library as to
// the rules, and plain http is only ever sent to a loopback host.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/client.h"

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A part of the URL as libcurl reads it, or empty.
std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  auto client = tarnwell::remote::Client::New(address);
  if (!client) return 0;
  const std::string base = (*client)->BaseURL();
  if (base.ends_with("/")) std::abort();

  CURLU* url = curl_url();
  const std::string request_url = base + "/api/v1/nodes/root";
  if (curl_url_set(url, CURLUPART_URL, request_url.c_str(), 0) != CURLUE_OK) {
    // libcurl refuses it: no request would be sent at all.
    curl_url_cleanup(url);
    return 0;
  }
  const std::string scheme = lower(part(url, CURLUPART_SCHEME));
  const std::string host = lower(part(url, CURLUPART_HOST));
  const std::string path = part(url, CURLUPART_PATH);
  curl_url_cleanup(url);
  if (scheme != "https" && scheme != "http") std::abort();
  if (scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
    std::abort();
  }
  if (path != "/api/v1/nodes/root") std::abort();
  return 0;
}
