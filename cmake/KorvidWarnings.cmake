# Warnings for the project's own code, and the sanitizer flags.
set(KORVID_WARNINGS -Wall -Wextra -Wshadow -Wundef
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>)
if(KORVID_WERROR)
  list(APPEND KORVID_WARNINGS -Werror)
endif()

# korvid_target_defaults(target): warnings and sanitizers for one target.
function(korvid_target_defaults target)
  target_compile_options(${target} PRIVATE ${KORVID_WARNINGS})
endfunction()

if(KORVID_SANITIZE)
  string(REPLACE ";" "," _san "${KORVID_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
  # The sanitizers replace the allocator; tcmalloc cannot be combined with them.
  set(KORVID_TCMALLOC OFF CACHE BOOL "" FORCE)
endif()
