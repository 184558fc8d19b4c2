// Small self-contained helpers of the reference server: digests, identifiers, time, text.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::refserver {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  std::string HexDigest();  // finishes the digest; the object is spent afterwards

 private:
  EVP_MD_CTX* ctx_;
};

std::string Sha256Hex(std::string_view data);
std::string Hex(const unsigned char* data, size_t size);
bool IsLowerHex(std::string_view text, size_t length);

std::string NewUuid();                       // random version 4, canonical lower case
bool IsUuid(std::string_view text);          // canonical lower-case form only
std::string RandomToken(size_t bytes = 32);  // URL-safe base64 without padding
std::string RandomPassword();                // 20 characters, letters and digits

// Milliseconds since the epoch <-> RFC 3339 in UTC to the second ("2025-03-01T08:00:00Z").
std::string Rfc3339(int64_t ms);
// The HTTP "Date" form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t ms);
std::optional<int64_t> ParseRfc3339(std::string_view text);

std::string HashSecret(std::string_view secret);  // salted PBKDF2-HMAC-SHA256
bool VerifySecret(std::string_view secret, std::string_view stored);

bool ValidUtf8(std::string_view text);
// Account passwords: 12 to 128 code points, at most 512 bytes, no control characters.
bool ValidAccountPassword(std::string_view password);
std::string HtmlEscape(std::string_view text);
std::string ToLowerAscii(std::string_view text);
std::string Trim(std::string_view text);

}  // namespace tarnwell::refserver
