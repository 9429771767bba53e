# Source lists are globbed per folder so that a new file in a subsystem folder joins its
# library without touching CMake; CONFIGURE_DEPENDS makes the build notice added files.
function(velmora_glob out)
  set(result)
  foreach(pattern IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${pattern})
    list(APPEND result ${found})
  endforeach()
  list(SORT result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()
