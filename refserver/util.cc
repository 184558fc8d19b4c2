/*
 * Provides hashing, random identifiers and secrets, time formatting and text checks for the
 * server. Random values all come from OpenSSL through one helper that throws on failure. Digests
 * and salts are written as lower-case hex, and the hex checks accept only that form. Times are
 * milliseconds since the Unix epoch and are printed in UTC with whole seconds. Secrets are stored
 * as one self-describing string, which the verifier splits to repeat the same derivation.
 */
#include "util.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace tarnwell::refserver {
namespace {

// Applies to new hashes only. Each stored hash carries its own count, so changing this leaves old
// ones verifiable.
constexpr int kPbkdf2Iterations = 20000;

void RandomBytes(unsigned char* out, size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("random bytes");
}

// Accepts lower case only, as Hex writes it. On false, out may hold the bytes decoded so far and
// must not be used.
bool FromHex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Derives 32 bytes and returns them as 64 hex digits, the form HashSecret stores and VerifySecret
// compares.
std::string Pbkdf2(std::string_view secret, std::string_view salt, int iterations) {
  std::array<unsigned char, 32> key{};
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), key.size(),
                    key.data());
  return Hex(key.data(), key.size());
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }

// Finalizes the context, so call it once and do not call Update afterwards.
std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  return Hex(digest, length);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.Update(data.data(), data.size());
  return hash.HexDigest();
}

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xa3 becomes "a3".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NewUuid() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  // Sets the version 4 and variant bits that a random UUID must carry: 0xff becomes 0x4f here and
  // 0xbf in byte 8. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = Hex(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string RandomToken(size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw(bytes, '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  // Encodes as URL-safe Base64 without padding, so 32 bytes give 43 characters. Old bits stay in
  // the buffer above the current ones, and the mask with 63 drops them.
  for (unsigned char c : raw) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 63]);
    }
  }
  // Pads the leftover bits with zeros on the right. A single byte 0xff gives '_' for its first six
  // bits, then 3 << 4 = 48, which is 'w'.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

std::string RandomPassword() {
  // Leaves out I, O, l, 0 and 1, which are easily misread when a password is copied by hand.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;
  std::string out;
  while (out.size() < 20) {
    unsigned char b;
    RandomBytes(&b, 1);
    // With 57 characters the limit is 256 - 28 = 228, so bytes from 228 up are drawn again and
    // each character keeps exactly four byte values.
    if (b >= 256 - (256 % kAlphabetSize)) continue;  // no modulo bias
    out.push_back(kAlphabet[b % kAlphabetSize]);
  }
  return out;
}

std::string Rfc3339(int64_t ms) {
  // Rounds down for times before 1970 too: -1 ms gives second -1, where plain division would give
  // 0.
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string HttpDate(int64_t ms) {
  // Fixed English names, since HTTP dates must not follow the locale. The order matches tm_wday,
  // where 0 is Sunday.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseRfc3339(std::string_view text) {
  std::tm tm{};
  int fields[6];
  // The length is tested first so that the fixed positions can be read. A fraction, as in
  // "08:00:00.250Z", gets through and is dropped from the result.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const int starts[6] = {0, 5, 8, 11, 14, 17};
  const int lengths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    int value = 0;
    for (int j = 0; j < lengths[i]; ++j) {
      char c = text[static_cast<size_t>(starts[i] + j)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    fields[i] = value;
  }
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string HashSecret(std::string_view secret) {
  unsigned char salt[16];
  RandomBytes(salt, sizeof salt);
  std::string salt_text(reinterpret_cast<char*>(salt), sizeof salt);
  return fmt::format("pbkdf2-sha256${}${}${}", kPbkdf2Iterations, Hex(salt, sizeof salt),
                     Pbkdf2(secret, salt_text, kPbkdf2Iterations));
}

bool VerifySecret(std::string_view secret, std::string_view stored) {
  // pbkdf2-sha256$ITER$SALT$HASH
  size_t a = stored.find('$');
  // A missing separator is passed along as npos, so the single test of c covers all three.
  size_t b = a == std::string_view::npos ? a : stored.find('$', a + 1);
  size_t c = b == std::string_view::npos ? b : stored.find('$', b + 1);
  if (c == std::string_view::npos || stored.substr(0, a) != "pbkdf2-sha256") return false;
  int iterations = 0;
  for (char ch : stored.substr(a + 1, b - a - 1)) {
    // The limit is tested before multiplying, so the value peaks at 100000009 and still fits an
    // int.
    if (ch < '0' || ch > '9' || iterations > 10000000) return false;
    iterations = iterations * 10 + (ch - '0');
  }
  std::string salt;
  if (iterations <= 0 || !FromHex(stored.substr(b + 1, c - b - 1), salt)) return false;
  std::string expected(stored.substr(c + 1));
  std::string actual = Pbkdf2(secret, salt, iterations);
  // The sizes must match first because CRYPTO_memcmp reads that many bytes from both. It takes the
  // same time wherever the first difference lies, so timing does not reveal how much matched.
  return expected.size() == actual.size() &&
         CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // Takes the number of continuation bytes from the lead byte; 9 marks a byte that cannot start
    // a character.
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // The whole sequence must fit: a three-byte character in a text of two bytes fails, as 0 + 2
    // >= 2. For ASCII the added 1 keeps the test from firing on the last byte.
    if (extra == 9 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
    uint32_t cp = extra == 0 ? c : c & (0x3f >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, such as C0 80 for zero, along with surrogates and values beyond
    // U+10FFFF, so each character has one accepted encoding.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool ValidAccountPassword(std::string_view password) {
  // The loop below relies on valid UTF-8 when it takes widths from lead bytes and reads the byte
  // after them. The 512 bytes leave room for 128 characters of four bytes each.
  if (password.size() > 512 || !ValidUtf8(password)) return false;
  size_t count = 0;
  size_t i = 0;
  while (i < password.size()) {
    auto c = static_cast<unsigned char>(password[i]);
    size_t width = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = c;
    // Only two-byte characters need decoding, as the control range 0x80 to 0x9f is encoded that
    // way. For wider ones cp stays the lead byte, 0xe0 or more, which passes the test.
    if (width == 2) cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(password[i + 1]) & 0x3f);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return false;
    ++count;
    i += width;
  }
  // Counts code points, not bytes, so twelve accented letters are enough.
  return count >= 12 && count <= 128;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // Each input character is looked at once, so the ampersands added here are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Changes A to Z only, whatever the locale, and leaves the bytes of multi-byte characters alone.
std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace tarnwell::refserver
