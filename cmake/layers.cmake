# One direction of dependency: a library links only libraries that stand below
# it. quor_layers(name:level ...) names the project's libraries with their
# levels (0 lowest); quor_check_layers() fails the configure step when one of
# them links, directly or in its interface, one of the same or a higher level.
function(quor_layers)
  set_property(GLOBAL PROPERTY QUOR_LAYERS "${ARGN}")
endfunction()

function(quor_level_of name out)
  get_property(layers GLOBAL PROPERTY QUOR_LAYERS)
  set(level -1)
  foreach(entry IN LISTS layers)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 n)
    list(GET parts 1 l)
    if(n STREQUAL name)
      set(level ${l})
    endif()
  endforeach()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

function(quor_check_layers)
  get_property(layers GLOBAL PROPERTY QUOR_LAYERS)
  foreach(entry IN LISTS layers)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 level)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "layer check: ${target} is no target")
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS links interface_links)
      # $<LINK_ONLY:x> and the like name x.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" dep "${dep}")
      quor_level_of("${dep}" dep_level)
      if(NOT dep_level EQUAL -1 AND NOT dep STREQUAL target AND dep_level GREATER_EQUAL level)
        message(FATAL_ERROR "layer check: ${target} (level ${level}) links ${dep} (level ${dep_level}), "
                            "which does not stand below it")
      endif()
    endforeach()
  endforeach()
endfunction()
