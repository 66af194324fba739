// Host-key fingerprints in one canonical form, so that a stored pin and a
// presented key compare as plain strings.
#pragma once

#include <string>
#include <string_view>

namespace kestrov::sshx {

// "SHA256:" and the unpadded Base64 digest, from any of "sha256:AbC= comment",
// "SHA256:AbC", "AbC==". Empty when the text holds no fingerprint.
std::string NormalizeFingerprint(std::string_view text);

}  // namespace kestrov::sshx
