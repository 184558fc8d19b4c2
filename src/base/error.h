// Errors as values: an immutable, cheap-to-copy error with causes and an optional typed payload.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarnwell::base {

class Error {
 public:
  // A new error with this text and no cause. Each call makes a distinct identity, so an
  // error kept in a constant serves as a sentinel for Is().
  static Error New(std::string text);
  // "context: <cause text>", keeping the cause findable.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error whose whole text is given by the caller (for formats with the cause inside),
  // keeping the cause findable.
  static Error WrapText(const Error& cause, std::string text);
  // Several errors at once; the text is theirs joined by line ends. Every one stays findable.
  static Error Join(std::vector<Error> errors);
  // An OS error: "<strerror>" with the errno kept for Is(std::errc).
  static Error FromErrno(int errno_value);
  // A typed payload found later with As<T>().
  template <typename T>
  static Error WithPayload(T payload, std::string text) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = &typeid(T);
    return Error(std::move(node));
  }

  const std::string& Text() const { return node_->text; }
  // True when this error or any cause at any depth is the sentinel (same identity).
  bool Is(const Error& sentinel) const;
  // True when this error or any cause carries this errno.
  bool Is(std::errc code) const;
  std::optional<int> Errno() const;
  // The first payload of type T in a depth-first walk of the chain, or null.
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(findPayload(typeid(T)));
  }
  const std::vector<Error>& Causes() const { return node_->causes; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    int errno_value = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* findPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }
// The current errno as an error, wrapped with what was being done.
std::unexpected<Error> FailErrno(std::string_view context);
inline Status Ok() { return {}; }

}  // namespace tarnwell::base

// Propagate a failed Status/Result, wrapping nothing.
// A named result is looked at where it is, never copied: copying a list of every mapping only
// to test it cost as much memory again as the list.
#define TW_TRY(expr)                                               \
  do {                                                             \
    auto&& tw_try_result_ = (expr);                                \
    if (!tw_try_result_) {                                         \
      return ::std::unexpected(std::move(tw_try_result_).error()); \
    }                                                              \
  } while (0)

// Propagate a failed Status/Result wrapped with a context phrase.
#define TW_TRY_WRAP(expr, context)                                                              \
  do {                                                                                          \
    auto&& tw_try_result_ = (expr);                                                             \
    if (!tw_try_result_) {                                                                      \
      return ::std::unexpected(::tarnwell::base::Error::Wrap(tw_try_result_.error(), context)); \
    }                                                                                           \
  } while (0)
