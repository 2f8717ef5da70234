#include "util/json_key_index.hpp"

#include <limits>

#include "util/keyed_hash.hpp"

namespace util {
namespace {

// Below this many members a search in a line is cheaper than hashing.
constexpr std::size_t kSearchInLineBelow = 8;

// A place must fit a slot; an object that large (a text of tens of gigabytes) is searched in a
// line past it, slowly but correctly.
constexpr std::size_t kMaxIndexed = std::numeric_limits<std::uint32_t>::max() - 1;

std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

void JsonKeyIndex::reserve(std::size_t members) {
  if (members >= kSearchInLineBelow && slots_.empty()) size_for(members);
}

void JsonKeyIndex::size_for(std::size_t members) {
  std::size_t size = 4 * kSearchInLineBelow;
  while (size < 2 * members + 2) size *= 2;
  slots_.assign(size, Slot{});
  used_ = 0;
}

std::size_t JsonKeyIndex::find_or_add(const JsonMemberList& members, std::string_view key) {
  if (members.size() >= kMaxIndexed || (slots_.empty() && members.size() < kSearchInLineBelow)) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      ++work_;
      if (members[i].first == key) return i;
    }
    return members.size();
  }
  if (slots_.empty()) {
    size_for(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) insert(keyed_hash(members[i].first), i);
  }
  return find_in_table(members, key, keyed_hash(key));
}

void JsonKeyIndex::insert(std::uint64_t hash, std::size_t place) {
  std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at].place_plus_one != 0) {
    ++work_;
    at = (at + 1) & mask;
  }
  slots_[at] = Slot{tag_of(hash), static_cast<std::uint32_t>(place + 1)};
  ++used_;
}

std::size_t JsonKeyIndex::find_in_table(const JsonMemberList& members, std::string_view key, std::uint64_t hash) {
  std::size_t mask = slots_.size() - 1;
  std::uint32_t tag = tag_of(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    ++work_;
    const Slot& slot = slots_[at];
    if (slot.place_plus_one == 0) {
      slots_[at] = Slot{tag, static_cast<std::uint32_t>(members.size() + 1)};
      break;
    }
    if (slot.tag == tag && members[slot.place_plus_one - 1].first == key) return slot.place_plus_one - 1;
  }
  if (++used_ * 2 > slots_.size()) {
    // Only an object read without its size known grows; the table is rebuilt from the keys.
    std::size_t count = members.size() + 1;
    size_for(2 * count);
    for (std::size_t i = 0; i < members.size(); ++i) insert(keyed_hash(members[i].first), i);
    insert(hash, members.size());
  }
  return members.size();
}

}  // namespace util
