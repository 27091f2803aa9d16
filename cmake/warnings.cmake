# Warning flags for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(RUVED_WERROR)
  add_compile_options(-Werror)
endif()

# clang's lock analysis: the registry lock's capability and the functions
# annotated with what they need, take or must not hold
# (src/platform/thread_safety.h). Other compilers have no such analysis.
option(RUVED_THREAD_SAFETY "Check lock annotations with clang's -Wthread-safety" OFF)
if(RUVED_THREAD_SAFETY)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-Wthread-safety -Werror=thread-safety)
  else()
    message(WARNING "RUVED_THREAD_SAFETY needs clang; ${CMAKE_CXX_COMPILER_ID} has no lock analysis")
  endif()
endif()
