// Fault rules armed by test controls: fail, cut or delay the next matching requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwell::refserver {

struct FaultRule {
  std::string kind;    // "fail", "cut_request", "cut_response", "delay"
  std::string method;  // empty matches every method
  std::string path;    // exact path, or a prefix when it ends with "*"
  int64_t remaining = 1;
  int status = 503;
  std::string code = "UNAVAILABLE";
  bool retryable = true;
  int64_t bytes = 0;     // cut after this many body bytes
  int64_t delay_ms = 0;  // delay of the response headers
};

class Faults {
 public:
  void Add(FaultRule rule) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.push_back(std::move(rule));
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.clear();
  }
  // Consumes one use of the first matching rule of each kind.
  std::vector<FaultRule> Take(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<FaultRule> taken;
    for (auto it = rules_.begin(); it != rules_.end();) {
      bool kind_taken = false;
      for (const auto& t : taken) kind_taken = kind_taken || t.kind == it->kind;
      if (!kind_taken && Matches(*it, method, path)) {
        taken.push_back(*it);
        if (--it->remaining <= 0) {
          it = rules_.erase(it);
          continue;
        }
      }
      ++it;
    }
    return taken;
  }

 private:
  static bool Matches(const FaultRule& rule, const std::string& method, const std::string& path) {
    if (!rule.method.empty() && rule.method != method) return false;
    if (!rule.path.empty() && rule.path.back() == '*') {
      return path.compare(0, rule.path.size() - 1, rule.path, 0, rule.path.size() - 1) == 0;
    }
    return rule.path.empty() || rule.path == path;
  }

  std::mutex mu_;
  std::vector<FaultRule> rules_;  // guarded by mu_
};

}  // namespace tarnwell::refserver
