// Errors as values.
//
// An Error is a cheap, immutable handle: its full text, an optional typed
// detail and the errors it wraps (usually one; two for the "%w：%w" form). A
// default-constructed Error means "no error". Sentinels are ordinary errors
// compared by identity; Is() looks for one anywhere in the cause tree and
// As<T>() finds the first typed detail of type T.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrov::base {

// Structured facts behind an error's text (an HTTP status, a task record, a
// host-key mismatch). Subclass it and attach with Error::WithDetail.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause. Two calls give two
  // distinct errors, so the result can serve as a sentinel.
  static Error New(std::string text);
  // An error carrying a typed detail, with optional causes.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                          std::vector<Error> causes = {});
  // An error with its own text that wraps the given causes (nil ones are
  // dropped).
  static Error Wrapping(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Text() const;
  std::span<const Error> Causes() const;
  const ErrorDetail* Detail() const { return rep_ ? rep_->detail.get() : nullptr; }

  // Identity, not text: two errors with equal texts are different errors.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// True when target (by identity) is err or anywhere among its causes,
// depth first. A nil target matches only a nil err.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's cause tree, depth first, or nullptr.
// The pointer stays valid as long as err (or a copy of it) lives.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  for (const Error& cause : err.Causes()) {
    if (const T* d = As<T>(cause)) return d;
  }
  return nullptr;
}

// prefix + cause's text, wrapping cause: Wrap(err, "登录：") is the "登录：%w" form.
Error Wrap(const Error& cause, std::string_view prefix);

namespace internal {
inline void CollectCause(std::vector<Error>& out, const Error& e) {
  if (e) out.push_back(e);
}
template <typename T>
void CollectCause(std::vector<Error>&, const T&) {}
}  // namespace internal

// Formats like fmt::format; every Error argument prints its text and is kept
// as a cause, in argument order. This is the "%w" verb of the message formats:
// Errorf("{}（{}）", err, detail) and Errorf("{}：{}", a, b) wrap err, a and b.
// To print an error's text without wrapping it, pass err.Text().
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  return Error::Wrapping(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)),
                         std::move(causes));
}

}  // namespace kestrov::base

template <>
struct fmt::formatter<kestrov::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const kestrov::base::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(e.Text()), ctx);
  }
};
