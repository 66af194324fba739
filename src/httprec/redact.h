// Scrubbing of recorded exchanges: secrets become "REDACTED", the device's
// address becomes "{{base}}" / "{{host}}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http.h"

namespace kestrov::httprec {

// Whether a parameter, member or header name names a secret: its lower-case
// form contains password, passwd, passphrase, secret, token, csrf,
// community, privatekey or sessionkey.
bool isSensitiveKey(std::string_view name);

// Replaces host where it stands on its own: the characters next to it (if
// any) are not ASCII letters, digits, "-" or ".". With sentence_end, full
// stops right after the host count as the end of a sentence unless a name
// goes on after them ("from 10.0.0.5." but not "10.0.0.5.example").
std::string ReplaceHost(std::string_view text, std::string_view host, std::string_view replacement,
                        bool sentence_end = false);

// The device address in a text: base ("https://10.0.0.5:8443") first, then
// the bare host.
std::string Scrub(std::string_view text, std::string_view base, std::string_view host);

// A query or form: name=value pairs. Fails like a strict parser: bad
// percent escapes and ";" separators.
struct QueryParam {
  std::string name;
  std::string value;
};
base::Result<std::vector<QueryParam>> ParseQuery(std::string_view raw);
// Sorted by name, percent-encoded with "+" for spaces.
std::string EncodeQuery(std::vector<QueryParam> params);

// A query with its sensitive parameters set to "REDACTED" and re-encoded,
// or unchanged when it has none or does not parse.
std::string RedactQuery(std::string_view raw);

// A body with its secrets redacted (JSON members, form fields), then its
// address scrubbed. JSON numbers stay exactly as written; a redacted JSON
// value is re-encoded compactly with object members in ascending order.
std::string ScrubBody(std::string_view body, std::string_view content_type, std::string_view base,
                      std::string_view host);

// JSON text without insignificant white space; error when it is not JSON.
base::Result<std::string> CompactJSON(std::string_view text);
// Compact JSON text laid out with two-space indentation (numbers and
// strings untouched).
std::string IndentJSON(std::string_view compact);

}  // namespace kestrov::httprec
