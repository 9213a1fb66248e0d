# The layers of the plug-in, bottom first. Each folder is a static library
# that links only the layers below it, and its compiler sees the headers of
# its own folder and of the folders below it and nothing above: an include
# that points up does not compile ("No such file or directory"), and a call
# that points up finds no library on the link line that defines it.
#
# Every layer gets an include root of its own in the build tree, a folder of
# links to the folders it may see. The host SDK header (include/) is seen by
# every layer.
set(QL_LAYERS base mime filter scan net session interception shell)

# ql_layer_include_root(<out-var> <layer>): the include root of the layer.
function(ql_layer_include_root out layer)
  list(FIND QL_LAYERS ${layer} top)
  if(top LESS 0)
    message(FATAL_ERROR "ql_layer_include_root: ${layer} is not one of the layers (${QL_LAYERS})")
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(i RANGE ${top})
    list(GET QL_LAYERS ${i} below)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${below})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${below} ${root}/${below} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# ql_layer_library(<target> <layer> [LINKS lib...] [EXCLUDE regex]): the
# static library of a layer's folder, from every .cpp in it (the ones that
# match EXCLUDE left out), linked to the given libraries.
function(ql_layer_library target layer)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCLUDE" "LINKS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${sources})
  ql_layer_include_root(root ${layer})
  target_include_directories(${target} PUBLIC ${root} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${arg_LINKS})
endfunction()

# ql_layer_link_check(<target>): a DLL made of every object of the layer's
# library, linked with nothing but the library's own link line. A PE DLL
# resolves every symbol when it is linked, so a layer that calls into a layer
# above it (or into anything its line does not name) fails to build here even
# where the product's link would happen to find the symbol further on.
function(ql_layer_link_check target)
  set(check ${target}_linkcheck)
  file(WRITE ${CMAKE_BINARY_DIR}/layers/empty.c "")
  add_library(${check} SHARED ${CMAKE_BINARY_DIR}/layers/empty.c)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  target_link_libraries(${check} PRIVATE -Wl,--whole-archive ${target} -Wl,--no-whole-archive ${links})
  set_target_properties(${check} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers
                                            RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
endfunction()
