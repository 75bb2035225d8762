# orv42_lua_scripts(<target> NAMESPACE <ns> [HEADER_DIR <dir>] [INCLUDE_DIRS <dir> ...] SCRIPTS <Type>=<path.lua> ...)
# Compiles the shared store's server-side scripts into <target>. Each script becomes a struct <ns>::<Type>
# declared in <HEADER_DIR>/<file stem>.h under the build tree (HEADER_DIR: <target>_lua unless given): its keys and arguments as named fields,
# KeyList()/ArgList() in the order the script reads them, and Script() (the RedisScript, named after
# the file stem). The script text is prepared at build time by cmake/EmbedLuaFile.cmake:
#   --! keys: a b c     the script's KEYS, in order; the script sees them as k_a, k_b, k_c
#   --! args: x y       the script's ARGV, in order; the script sees them as a_x, a_y
#   --#include "m.lua"  replaced by the text of m.lua, looked up beside the script, then in INCLUDE_DIRS
#                       (a missing module fails the build)
# A script that reads KEYS[...] or ARGV[...] itself, or spells a key name, fails the build: keys come
# from the C++ key schema through KEYS.
function(orv42_lua_scripts target)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER_DIR" "INCLUDE_DIRS;SCRIPTS" ${ARGN})
  if(NOT ARG_HEADER_DIR)
    set(ARG_HEADER_DIR ${target}_lua)
  endif()
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_lua_gen)
  set(include_dirs)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    get_filename_component(abs_dir "${dir}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND include_dirs ${abs_dir})
  endforeach()
  set(sources)
  foreach(entry IN LISTS ARG_SCRIPTS)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 type)
    list(GET parts 1 path)
    get_filename_component(abs_path "${path}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem "${abs_path}" NAME_WE)
    get_filename_component(script_dir "${abs_path}" DIRECTORY)
    # Every module a script may include: the .lua files beside it and in the include directories.
    set(modules)
    foreach(dir IN LISTS script_dir include_dirs)
      file(GLOB found CONFIGURE_DEPENDS "${dir}/*.lua")
      list(APPEND modules ${found})
    endforeach()
    set(out_cpp ${gen_dir}/${stem}.cpp)
    set(out_h ${gen_dir}/${ARG_HEADER_DIR}/${stem}.h)
    string(REPLACE ";" "|" search "${script_dir};${include_dirs}")
    add_custom_command(
      OUTPUT ${out_cpp} ${out_h}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${abs_path} -DOUTPUT_CPP=${out_cpp} -DOUTPUT_H=${out_h}
              -DTYPE=${type} -DNAME=${stem} -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${ARG_HEADER_DIR}/${stem}.h
              "-DSEARCH=${search}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedLuaFile.cmake
      DEPENDS ${abs_path} ${modules} ${PROJECT_SOURCE_DIR}/cmake/EmbedLuaFile.cmake
      COMMENT "Preparing store script ${path}"
      VERBATIM)
    list(APPEND sources ${out_cpp} ${out_h})
  endforeach()
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PRIVATE ${gen_dir})
endfunction()
