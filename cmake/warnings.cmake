# Warning flags for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic)
if(RUVED_WERROR)
  add_compile_options(-Werror)
endif()
