#include "live_heap.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::ptrdiff_t> g_live{0};

// Each block carries its size in front, so that an unsized delete can count it off.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

namespace test_support {

std::ptrdiff_t live_heap_bytes() { return g_live.load(); }

}  // namespace test_support

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  g_live += static_cast<std::ptrdiff_t>(size);
  return static_cast<char*>(block) + kHeader;
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  g_live -= static_cast<std::ptrdiff_t>(*static_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
