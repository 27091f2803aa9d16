# Sanitizer builds: RUVED_SANITIZE=address,undefined or thread.
if(RUVED_SANITIZE)
  add_compile_options(-fsanitize=${RUVED_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${RUVED_SANITIZE})
  # A C program (tpdemo) linked by clang gets the C half of UBSan's runtime
  # only, while the C++ libraries it loads need the other half, which needs
  # the C++ library.
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime>)
    add_link_options($<$<LINK_LANGUAGE:C>:-lstdc++>)
  endif()
endif()
