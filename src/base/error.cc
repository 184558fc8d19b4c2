/*
 * Builds errors as shared, immutable nodes and searches them. Each factory fills a new node and
 * then hands it over as const; wrapping and joining store the earlier errors as causes, which
 * forms a tree. The lookups test a node itself and then its causes depth-first, so context added
 * on the way up does not hide a sentinel, errno or payload.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tarnwell::base {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return WrapText(cause, std::move(text));
}

Error Error::WrapText(const Error& cause, std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Error::Join(std::vector<Error> errors) {
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) node->text += "\n";
    node->text += errors[i].Text();
  }
  node->causes = std::move(errors);
  return Error(std::move(node));
}

Error Error::FromErrno(int errno_value) {
  auto node = std::make_shared<Node>();
  node->text = std::strerror(errno_value);
  node->errno_value = errno_value;
  return Error(std::move(node));
}

bool Error::Is(const Error& sentinel) const {
  // Identity, not text: two New() calls with equal text do not match.
  if (node_ == sentinel.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(sentinel)) return true;
  }
  return false;
}

bool Error::Is(std::errc code) const {
  // 0 marks a node without an errno, so it must not match any code.
  if (node_->errno_value != 0 && node_->errno_value == static_cast<int>(code)) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(code)) return true;
  }
  return false;
}

std::optional<int> Error::Errno() const {
  if (node_->errno_value != 0) return node_->errno_value;
  for (const Error& cause : node_->causes) {
    if (auto e = cause.Errno()) return e;
  }
  return std::nullopt;
}

const void* Error::findPayload(const std::type_info& type) const {
  // The pointer belongs to the node and lasts only while some Error still holds that node.
  if (node_->payload_type != nullptr && *node_->payload_type == type) return node_->payload.get();
  for (const Error& cause : node_->causes) {
    if (const void* found = cause.findPayload(type)) return found;
  }
  return nullptr;
}

std::unexpected<Error> FailErrno(std::string_view context) {
  // Saved first, because building the strings below may change errno.
  int saved = errno;
  return Fail(Error::Wrap(Error::FromErrno(saved), context));
}

}  // namespace tarnwell::base
