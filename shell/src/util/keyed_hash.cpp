/*
 * Computes a 64-bit SipHash-1-3 of a byte string under a 128-bit key drawn from std::random_device
 * on first use and shared by every later call in the process. Input goes in as little-endian
 * 8-byte words, one round each. A last word holds the leftover bytes, with the length's low byte
 * on top, and three more rounds finish the hash.
 */
#include "util/keyed_hash.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <random>

namespace util {
namespace {

std::array<std::uint64_t, 2> draw_key() {
  std::random_device device;
  std::array<std::uint64_t, 2> key{};
  // Each half is two draws, the first shifted into the high 32 bits.
  for (auto& half : key) half = (std::uint64_t{device()} << 32) | device();
  return key;
}

const std::array<std::uint64_t, 2>& process_key() {
  // A function-local static is initialized once, even across threads, so every hash in the process
  // uses one key.
  static const std::array<std::uint64_t, 2> key = draw_key();
  return key;
}

std::uint64_t read_little_endian(const char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return value;
}

template <typename Word>
std::uint64_t load(const char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// As read_little_endian, in a few loads where the machine is little-endian: keys are mostly
// short, and a byte at a time would cost as much as the hash itself. Loads that overlap put
// the same byte in the same place twice.
std::uint64_t read_up_to_8(const char* bytes, std::size_t count) {
  if (std::endian::native != std::endian::little) return read_little_endian(bytes, count);
  if (count == 8) return load<std::uint64_t>(bytes);
  // For count 6 the loads cover bytes 0 to 3 and 2 to 5, the second shifted 16 bits, so bytes 2
  // and 3 land in place twice.
  if (count >= 4) return load<std::uint32_t>(bytes) | load<std::uint32_t>(bytes + count - 4) << (8 * (count - 4));
  if (count == 0) return 0;
  // The first, middle and last bytes cover counts 1 to 3: for count 2 they are bytes 0, 1 and 1.
  return std::uint64_t{static_cast<unsigned char>(bytes[0])} |
         std::uint64_t{static_cast<unsigned char>(bytes[count / 2])} << (8 * (count / 2)) |
         std::uint64_t{static_cast<unsigned char>(bytes[count - 1])} << (8 * (count - 1));
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t keyed_hash(std::string_view bytes) {
  const auto& [k0, k1] = process_key();
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // Size rounded down to a multiple of 8: 13 bytes give one whole word and a 5-byte tail.
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(read_up_to_8(bytes.data() + i, 8));
  s.absorb((std::uint64_t{bytes.size()} << 56) | read_up_to_8(bytes.data() + whole, bytes.size() - whole));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace util
