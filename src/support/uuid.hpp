#pragma once
// Random version-4 UUIDs.

#include <string>

namespace lumivane::support {

// A new random (version 4, RFC 4122 variant) UUID in lower-case hyphenated form, 36
// characters: 8-4-4-4-12 hexadecimal digits. The bytes come from OpenSSL's secure random
// generator (drawn for several UUIDs at once, each byte handed out once); if that fails the
// process stops with a message, since no safe value exists.
std::string new_uuid_v4();

}  // namespace lumivane::support
