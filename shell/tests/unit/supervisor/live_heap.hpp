#pragma once
// The bytes this test program holds through operator new at the moment: this program replaces
// the global operator new and delete with counting ones. Tests compare it before and after.

#include <cstddef>

namespace test_support {

std::ptrdiff_t live_heap_bytes();

}  // namespace test_support
