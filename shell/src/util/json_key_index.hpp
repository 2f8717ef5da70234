#pragma once
// Finds a repeated key among an object's members while the reader adds them, in constant time
// per key on average: a short object is searched in a line, a longer one through a table of
// keyed hashes, so a peer cannot make reading an object cost the square of its size.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace util {

// An object's members as the vector nlohmann keeps them in, indexed by place.
using JsonMemberList = Json::object_t::Container;

class JsonKeyIndex {
 public:
  // Sizes the table once for an object known to get `members` members, counted twice over.
  void reserve(std::size_t members);

  // The place of `key` among `members`, whose keys are all different, or members.size() when it
  // is not there; then it is recorded as the key the caller adds at that place.
  std::size_t find_or_add(const JsonMemberList& members, std::string_view key);

  // Table slots visited and keys compared so far, for tests that bound the work per key.
  std::size_t work() const { return work_; }

 private:
  struct Slot {
    std::uint32_t tag = 0;             // high bits of the key's hash
    std::uint32_t place_plus_one = 0;  // 0: empty
  };
  void size_for(std::size_t members);
  void insert(std::uint64_t hash, std::size_t place);
  std::size_t find_in_table(const JsonMemberList& members, std::string_view key, std::uint64_t hash);

  std::vector<Slot> slots_;  // open addressing, a power of two in size, at most half full
  std::size_t used_ = 0;
  std::size_t work_ = 0;
};

}  // namespace util
