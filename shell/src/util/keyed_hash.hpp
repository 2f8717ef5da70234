#pragma once
// A hash of bytes under a key drawn at random once per process (SipHash-1-3), for tables whose
// keys come from outside: a peer that cannot know the key cannot choose keys that collide.

#include <cstdint>
#include <string_view>

namespace util {

std::uint64_t keyed_hash(std::string_view bytes);

}  // namespace util
