# Warnings and sanitizers for everything the project compiles.
add_compile_options(-Wall -Wextra -Werror)

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # Line tables are enough for the sanitizers' stack traces, and -O1 keeps
  # them exact; both build in half the time of full debug information at -O2.
  add_compile_options(-O1 -g1)
  add_link_options(-fsanitize=${OSTREL_SANITIZE})
endif()
