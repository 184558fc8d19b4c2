// The server's clock as its answers state it ("Date"), and the access token's renewal hook.
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/timefmt.h"
#include "remote/client.h"

namespace tarnwell::remote {

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form a server generates; read without the locale,
// which the window's toolkit sets. nullopt for anything else.
std::optional<base::Time> parseHTTPDate(std::string_view text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t digits) -> std::optional<int> {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const size_t month = kMonths.find(text.substr(8, 3));
  auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
       second = number(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute ||
      !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
      text[22] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(month / 3 + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return base::Time(std::chrono::sys_days(date)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

}  // namespace

bool Client::HasAccessToken(std::string_view token) const {
  std::shared_lock lock(mu_);
  return access_ == token;
}

void Client::SetTokenRenewal(TokenRenewalFunc renew) {
  std::unique_lock lock(mu_);
  renew_ = std::move(renew);
}

std::chrono::nanoseconds Client::ServerClockOffset() const {
  return std::chrono::nanoseconds(clock_offset_ns_.load());
}

void Client::noteServerDate(const Headers& headers) {
  auto date = headers.find("Date");
  if (date == headers.end() || date->second.empty()) return;
  auto server_now = parseHTTPDate(date->second.front());
  if (!server_now) return;
  // The header counts whole seconds, which the clocks of one machine would differ by half the
  // time: a second or less is taken as none.
  auto offset = *server_now - base::Now();
  if (offset > -std::chrono::seconds(2) && offset < std::chrono::seconds(1)) {
    offset = std::chrono::nanoseconds(0);
  }
  clock_offset_ns_.store(offset.count());
}

}  // namespace tarnwell::remote
