# Warnings and sanitizers for everything the project compiles.
add_compile_options(-Wall -Wextra -Werror)

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # Line tables are enough for the sanitizers' stack traces and build far
  # faster than full debug information. The optimisation level stays: code
  # it would no longer inline (standard-library templates) would otherwise
  # become exports of the shared library.
  add_compile_options(-g1)
  add_link_options(-fsanitize=${OSTREL_SANITIZE})
endif()
