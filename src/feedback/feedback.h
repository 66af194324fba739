// The feedback sender: checks and cleans a problem report or suggestion,
// adds the program version and a short system description, posts it to the
// vendor's feedback service and explains every outcome in the user's
// language. Only invalid input is an error; delivery trouble is a Result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "http/http.h"
#include "update/update.h"

namespace kestrov::feedback {

inline constexpr size_t kMaxMessage = 5000;  // characters
inline constexpr size_t kMaxContact = 200;
inline constexpr size_t kMaxWindows = 200;

struct Item {
  std::string kind;      // "problem" or "suggestion"
  std::string message;
  std::string contact;
  std::string language;  // "en" or "zh"
  std::string id;        // a UUID; empty: a new one

  // Normalises the item in place; the error text is in the item's language.
  base::Error Validate();
};

struct Result {
  bool sent = false;
  std::string reference;
  std::string problem;
  int status = 0;
  int retry_after = 0;  // seconds

  base::OrderedJson ToJson() const;
};

// Characters below 32 other than tab, line feed and carriage return, and
// DEL, removed.
std::string CleanText(std::string_view text);
// A random version-4 UUID in lower-case hexadecimal.
std::string NewUUID();
// https anywhere; http only to localhost or a loopback address.
bool AllowedURL(std::string_view url);

// The same client as the update check uses: verified TLS 1.2 or newer,
// system proxy, 15-second limits, redirects not followed.
std::shared_ptr<http::Transport> NewClient(update::ClientOptions options = {});

struct Sender {
  std::shared_ptr<http::Transport> client;  // empty: NewClient(client_options)
  update::ClientOptions client_options;
  std::string endpoint;                     // empty: the language's default
  std::optional<std::string> version;       // empty: the program version
  std::optional<std::string> windows;       // empty: the system description

  base::Result<feedback::Result> Send(const base::Context& ctx, std::string kind, std::string message,
                                      std::string contact, std::string language, std::string id) const;
};

// "https://<site>/api/feedback" for the language.
std::string DefaultEndpoint(std::string_view language);

}  // namespace kestrov::feedback
