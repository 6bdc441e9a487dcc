# The program's layers, lowest first: each module (a folder of src/ and one
# static library) with the modules it builds on directly. The libraries are
# linked by this table, and the layer check (check_layers.cmake) holds every
# #include under src/ to it, so a module reaches only what lies below it.
#
# A floor may be split into rooms, each a folder of the floor's folder and a
# module of its own (platform/os); the floor itself is then no module, and a
# room reaches another room of its floor only as the table says. A module's
# detail/ folder is its own: the check refuses a header there to every other.
set(TARNWICK_LAYERS
  "core:"
  "platform/os:core"
  "platform/json:core"
  "platform/net:platform/os"
  "platform/ssh:platform/net"
  "cli:core"
  "service:platform/net,platform/json"
  "login:service"
  "remote:service,platform/ssh"
  "commands:login,remote,cli")

# The library target of a module: tw_ and its folder, with _ for /.
function(tarnwick_layer_target module out)
  string(REPLACE "/" "_" name "${module}")
  set(${out} tw_${name} PARENT_SCOPE)
endfunction()

# The modules of the table, lowest first.
function(tarnwick_layer_modules out)
  set(modules)
  foreach(entry IN LISTS TARNWICK_LAYERS)
    string(REGEX REPLACE ":.*" "" module "${entry}")
    list(APPEND modules ${module})
  endforeach()
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

# The modules that `module` builds on directly.
function(tarnwick_layer_below module out)
  set(below)
  foreach(entry IN LISTS TARNWICK_LAYERS)
    if(entry MATCHES "^${module}:(.*)$")
      string(REPLACE "," ";" below "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${below} PARENT_SCOPE)
endfunction()

# `module` and everything beneath it, directly or through another module.
function(tarnwick_layer_reach module out)
  set(reach ${module})
  set(todo ${module})
  while(todo)
    list(POP_FRONT todo next)
    tarnwick_layer_below(${next} below)
    foreach(m IN LISTS below)
      if(NOT m IN_LIST reach)
        list(APPEND reach ${m})
        list(APPEND todo ${m})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()
