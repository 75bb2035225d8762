# The build step that prepares store scripts (cmake/EmbedLuaFile.cmake), run on small scripts: named
# keys and arguments become the prelude and the generated struct, included modules are pasted in
# (nested ones too), and a script that breaks the rules stops the build with a message that says why.
# Run as: cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P embed_lua_test.cmake
set(step ${SOURCE_DIR}/cmake/EmbedLuaFile.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/own ${WORK_DIR}/shared)
file(WRITE ${WORK_DIR}/shared/outer.lua "--#include \"inner.lua\"\nlocal function outer() return inner() end\n")
file(WRITE ${WORK_DIR}/shared/inner.lua "local function inner() return 7 end\n")

# Runs the step on a script; sets rc, out (its messages) and gen (the prepared script text).
function(prepare name body)
  file(WRITE ${WORK_DIR}/own/${name}.lua "${body}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DINPUT=${WORK_DIR}/own/${name}.lua -DOUTPUT_CPP=${WORK_DIR}/${name}.cpp
            -DOUTPUT_H=${WORK_DIR}/${name}.h -DTYPE=Probe -DNAME=${name} -DNAMESPACE=probe -DHEADER=${name}.h
            "-DSEARCH=${WORK_DIR}/own|${WORK_DIR}/shared" -P ${step}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(rc ${result} PARENT_SCOPE)
  # CMake wraps long messages: one line with single spaces, to match against.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  set(out "${output}" PARENT_SCOPE)
  set(gen "" PARENT_SCOPE)
  if(result EQUAL 0)
    file(READ ${WORK_DIR}/${name}.cpp.lua text)
    set(gen "${text}" PARENT_SCOPE)
  endif()
endfunction()

# A good script: prelude in the declared order, modules pasted in, the struct lists the same order.
prepare(good "--! keys: first second\n--! args: when who\n--#include \"outer.lua\"\nreturn outer()\n")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a good script was refused: ${out}")
endif()
string(FIND "${gen}" "local k_first = KEYS[1]\nlocal k_second = KEYS[2]\nlocal a_when = ARGV[1]\nlocal a_who = ARGV[2]\n" at)
if(at EQUAL -1)
  message(SEND_ERROR "the prelude does not name the keys and arguments in order:\n${gen}")
endif()
string(FIND "${gen}" "local function inner() return 7 end" inner_at)
string(FIND "${gen}" "local function outer()" outer_at)
if(inner_at EQUAL -1 OR NOT outer_at GREATER inner_at)
  message(SEND_ERROR "the nested module does not come before the module that includes it:\n${gen}")
endif()
string(FIND "${gen}" "--#include" left)
if(NOT left EQUAL -1)
  message(SEND_ERROR "an include line is left:\n${gen}")
endif()
file(READ ${WORK_DIR}/good.h header)
string(FIND "${header}" "return {keys.first, keys.second, }" keys_at)
string(FIND "${header}" "return {args.when, args.who, }" args_at)
if(keys_at EQUAL -1 OR args_at EQUAL -1)
  message(SEND_ERROR "the struct does not list keys and arguments in the script's order:\n${header}")
endif()

# Scripts the step refuses, and what it says about each.
foreach(case IN ITEMS
    "missing|--! keys: a\n--#include \"absent.lua\"\nreturn 1\n|included module \"absent.lua\" not found"
    "twice|--! keys: a\n--#include \"inner.lua\"\n--#include \"inner.lua\"\nreturn 1\n|included twice"
    "positional|--! keys: a\nreturn redis.call('GET', KEYS[1])\n|not KEYS"
    "spelled|--! keys: a\nreturn redis.call('GET', 'orv42:thing')\n|a key name spelled in a script"
    "keyword|--! args: operator\nreturn 1\n|is a C\\+\\+ keyword")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 body)
  list(GET parts 2 says)
  prepare(${name} "${body}")
  if(rc EQUAL 0)
    message(SEND_ERROR "script '${name}' was not refused")
  elseif(NOT out MATCHES "${says}")
    message(SEND_ERROR "script '${name}': the message does not say '${says}':\n${out}")
  endif()
endforeach()
