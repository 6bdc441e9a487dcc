# For the cross toolchain files: the folder of the target's libraries, a cache
# variable (default third_party/DEFAULT) that try_compile's reading of the
# toolchain file carries over, filled by the project's fetch script (quick
# once the folder is there).
#
#   tarnwick_toolchain_fetch(VARIABLE DEFAULT SCRIPT DOC)
macro(tarnwick_toolchain_fetch variable default script doc)
  get_filename_component(_tarnwick_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
  if(NOT ${variable})
    set(${variable} ${_tarnwick_root}/third_party/${default})
  endif()
  set(${variable} ${${variable}} CACHE PATH "${doc}")
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${variable})
  if(EXISTS ${_tarnwick_root}/scripts/${script})
    execute_process(COMMAND ${_tarnwick_root}/scripts/${script} ${${variable}} RESULT_VARIABLE _tarnwick_fetched)
    if(NOT _tarnwick_fetched EQUAL 0)
      message(FATAL_ERROR "scripts/${script} could not fill ${${variable}}")
    endif()
  endif()
endmacro()
