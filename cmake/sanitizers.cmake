# Sanitizer builds: RUVED_SANITIZE=address,undefined or thread.
if(RUVED_SANITIZE)
  add_compile_options(-fsanitize=${RUVED_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${RUVED_SANITIZE})
endif()
