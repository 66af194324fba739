/*
 * Builds the shared record behind an Error and searches the tree its causes form; a null record
 * means no error throughout.
 */
#include "base/error.h"

namespace kestrov::base {

namespace {
// Text returns a reference, so a nil error needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, {}}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                        std::vector<Error> causes) {
  // A nil cause left in would make Is match a nil target inside a real error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(detail), std::move(causes)}));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  return WithDetail(std::move(text), nullptr, std::move(causes));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

std::span<const Error> Error::Causes() const {
  if (!rep_) return {};
  return rep_->causes;
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  // A nil cause still yields an error, with the prefix as its text, so check for success before
  // wrapping.
  if (!cause) return Error::New(std::string(prefix));
  std::string text(prefix);
  text += cause.Text();
  return Error::Wrapping(std::move(text), {cause});
}

}  // namespace kestrov::base
