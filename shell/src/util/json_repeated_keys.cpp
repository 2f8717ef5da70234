#include "util/json_repeated_keys.hpp"

#include <limits>
#include <memory>

#include "util/keyed_hash.hpp"

namespace util {
namespace {

// Below this many members a search in a line is cheaper than hashing.
constexpr std::size_t kSearchInLineBelow = 8;

// A place must fit a slot; an object that large (a text of tens of gigabytes) is searched in a
// line, slowly but correctly.
constexpr std::size_t kMaxIndexed = std::numeric_limits<std::uint32_t>::max() - 1;

// How many keys ahead the slot a key will look at first is asked of memory, so that it has
// arrived by then: a table for many keys does not fit the cache, and its slots are visited in
// no order.
constexpr std::size_t kFetchAhead = 16;

std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

void JsonRepeatedKeys::merge(JsonMemberList& members) {
  const std::size_t count = members.size();
  const bool in_table = count >= kSearchInLineBelow && count < kMaxIndexed;
  if (in_table) fill_hashes(members);
  // Members are moved down over the places repeated keys leave, in order; `kept` is how many
  // of them have their final place.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t first = in_table ? find_or_add_in_table(members, kept, i) : find_or_add_in_line(members, kept, i);
    if (first < kept) {
      members[first].second = std::move(members[i].second);
      continue;
    }
    if (kept != i) {
      // A member's key is const, so members are rebuilt in place rather than assigned.
      std::destroy_at(&members[kept]);
      std::construct_at(&members[kept], std::move(members[i]));
    }
    ++kept;
  }
  while (members.size() > kept) members.pop_back();
}

void JsonRepeatedKeys::fill_hashes(const JsonMemberList& members) {
  hashes_.resize(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) hashes_[i] = keyed_hash(members[i].first);
  std::size_t size = 4 * kSearchInLineBelow;
  while (size < 2 * members.size() + 2) size *= 2;
  slots_.assign(size, Slot{});
}

// The place among the first `kept` members of member i's key, or `kept` when it is not there.
std::size_t JsonRepeatedKeys::find_or_add_in_line(const JsonMemberList& members, std::size_t kept, std::size_t i) {
  for (std::size_t place = 0; place < kept; ++place) {
    ++work_;
    if (members[place].first == members[i].first) return place;
  }
  return kept;
}

// As above, through the table; a key not there is recorded at place `kept`.
std::size_t JsonRepeatedKeys::find_or_add_in_table(const JsonMemberList& members, std::size_t kept, std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  if (i + kFetchAhead < hashes_.size()) __builtin_prefetch(&slots_[hashes_[i + kFetchAhead] & mask]);
  const std::uint64_t hash = hashes_[i];
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    ++work_;
    Slot& slot = slots_[at];
    if (slot.place_plus_one == 0) {
      slot = Slot{tag, static_cast<std::uint32_t>(kept + 1)};
      return kept;
    }
    if (slot.tag == tag && members[slot.place_plus_one - 1].first == members[i].first) return slot.place_plus_one - 1;
  }
}

}  // namespace util
