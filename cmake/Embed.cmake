# orv42_embed(<target> NAMESPACE <ns> FILES <symbol>=<path> ...)
# Compiles files into a static library as byte arrays. Each file becomes
#   std::string_view <ns>::<symbol>()
# declared in <target>/embedded.h under the build tree. The arrays are regenerated when a file changes.
function(orv42_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(header ${gen_dir}/${target}/embedded.h)
  set(sources)
  set(decls "")
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 symbol)
    list(GET parts 1 path)
    get_filename_component(abs_path "${path}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(out ${gen_dir}/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${abs_path} -DOUTPUT=${out} -DSYMBOL=${symbol}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${abs_path} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${path}"
      VERBATIM)
    list(APPEND sources ${out})
    string(APPEND decls "std::string_view ${symbol}();\n")
  endforeach()
  file(GENERATE OUTPUT ${header} CONTENT
"// Generated: accessors for files compiled into the program.
#pragma once
#include <string_view>
namespace ${ARG_NAMESPACE} {
${decls}}
")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_compile_features(${target} PUBLIC cxx_std_23)
endfunction()

# Store scripts (.lua beside their store), compiled in with their keys and arguments named.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedLua.cmake)
