#pragma once
// Merges the repeated keys of an object once all its members are read. A short object is
// searched in a line; a longer one goes through a table of keyed hashes in constant time per key
// on average, so a peer cannot make reading an object cost the square of its size. The table is
// filled in one tight loop when the object closes rather than once between every two members
// read, where each visit would find it gone from the cache.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/json.hpp"

namespace util {

// An object's members as the vector nlohmann keeps them in, indexed by place.
using JsonMemberList = Json::object_t::Container;

class JsonRepeatedKeys {
 public:
  // Leaves one member per key in `members`: at the place the key first had, with the last value
  // given for it. The table is kept for the next object.
  void merge(JsonMemberList& members);

  // Table slots visited and keys compared so far, for tests that bound the work per key.
  std::size_t work() const { return work_; }

 private:
  struct Slot {
    std::uint32_t tag = 0;             // high bits of the key's hash
    std::uint32_t place_plus_one = 0;  // 0: empty
  };
  void fill_hashes(const JsonMemberList& members);
  std::size_t find_or_add_in_line(const JsonMemberList& members, std::size_t kept, std::size_t i);
  std::size_t find_or_add_in_table(const JsonMemberList& members, std::size_t kept, std::size_t i);

  std::vector<std::uint64_t> hashes_;  // of each member's key, by place
  std::vector<Slot> slots_;            // open addressing, a power of two in size, at most half full
  std::size_t work_ = 0;
};

}  // namespace util
