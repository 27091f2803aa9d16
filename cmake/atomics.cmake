# 64-bit atomics: 32-bit PowerPC has no native instructions for them, so
# GCC calls libatomic there. RUVED_ATOMIC_LIBS is "atomic" where needed.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++20")
check_cxx_source_compiles("
#include <atomic>
#include <cstdint>
std::atomic<uint64_t> v{0};
int main() { return static_cast<int>(v.fetch_add(1) + v.load()); }" RUVED_ATOMICS_NATIVE)
unset(CMAKE_REQUIRED_FLAGS)
if(RUVED_ATOMICS_NATIVE)
  set(RUVED_ATOMIC_LIBS "")
else()
  set(RUVED_ATOMIC_LIBS atomic)
endif()
