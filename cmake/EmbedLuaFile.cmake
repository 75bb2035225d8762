# Prepares one store script (see EmbedLua.cmake): resolves its includes, puts the named keys and
# arguments in front as locals, and writes the C++ header (the struct) and source (the text as bytes).
# Inputs: INPUT, OUTPUT_CPP, OUTPUT_H, TYPE, NAME, NAMESPACE, HEADER, SEARCH (directories joined by |).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" search "${SEARCH}")
file(READ "${INPUT}" text)

# Includes, nested ones too; a module included twice is an error rather than a silent redefinition.
set(included)
foreach(round RANGE 32)
  string(REGEX MATCH "--#include \"([^\"\n]+)\"[^\n]*\n?" line "${text}")
  if(line STREQUAL "")
    break()
  endif()
  set(module "${CMAKE_MATCH_1}")
  set(found "")
  foreach(dir IN LISTS search)
    if(EXISTS "${dir}/${module}")
      set(found "${dir}/${module}")
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "${INPUT}: included module \"${module}\" not found (looked in ${search})")
  endif()
  if(module IN_LIST included)
    message(FATAL_ERROR "${INPUT}: module \"${module}\" included twice")
  endif()
  list(APPEND included "${module}")
  file(READ "${found}" body)
  # Only this occurrence: a second include of the same module is found (and refused) next round.
  string(FIND "${text}" "${line}" at)
  string(LENGTH "${line}" line_length)
  string(SUBSTRING "${text}" 0 ${at} before)
  math(EXPR rest_at "${at} + ${line_length}")
  string(SUBSTRING "${text}" ${rest_at} -1 after)
  set(text "${before}-- from ${module}:\n${body}${after}")
  if(round EQUAL 32)
    message(FATAL_ERROR "${INPUT}: includes nested too deep")
  endif()
endforeach()

function(names_of tag out)
  string(REGEX MATCH "--! ${tag}:([^\n]*)" line "${text}")
  set(names "${CMAKE_MATCH_1}")
  string(STRIP "${names}" names)
  separate_arguments(names UNIX_COMMAND "${names}")
  foreach(n IN LISTS names)
    if(NOT n MATCHES "^[a-z][a-z0-9_]*$")
      message(FATAL_ERROR "${INPUT}: \"${n}\" is not a name (lower case, digits, _)")
    endif()
    # The names become C++ members too.
    if(n MATCHES "^(operator|class|default|delete|new|this|template|typename|union|namespace|register|private|public|protected|friend|virtual|auto|switch|case|return|int|long|char|bool|void|const|static|struct|enum|using|do|for|if|else|while|try|catch|throw|and|or|not|xor)$")
      message(FATAL_ERROR "${INPUT}: \"${n}\" is a C++ keyword; name it otherwise")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
names_of(keys keys)
names_of(args args)

if(text MATCHES "KEYS\\[" OR text MATCHES "ARGV\\[")
  message(FATAL_ERROR "${INPUT}: read keys and arguments by their names (--! keys: / --! args:), not KEYS[n]/ARGV[n]")
endif()
if(text MATCHES "'orv42:" OR text MATCHES "\"orv42:")
  message(FATAL_ERROR "${INPUT}: a key name spelled in a script; pass it in KEYS from the key schema")
endif()

set(prelude "-- ${NAME}\n")
set(fields_keys "")
set(fields_args "")
set(list_keys "")
set(list_args "")
set(i 1)
foreach(n IN LISTS keys)
  string(APPEND prelude "local k_${n} = KEYS[${i}]\n")
  string(APPEND fields_keys "    std::string ${n}{};\n")
  string(APPEND list_keys "keys.${n}, ")
  math(EXPR i "${i} + 1")
endforeach()
set(i 1)
foreach(n IN LISTS args)
  string(APPEND prelude "local a_${n} = ARGV[${i}]\n")
  string(APPEND fields_args "    std::string ${n}{};\n")
  string(APPEND list_args "args.${n}, ")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND prelude "${text}")

# The prepared text stays beside the generated source: what the server runs, for reading.
file(WRITE "${OUTPUT_CPP}.lua" "${prelude}")
file(READ "${OUTPUT_CPP}.lua" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT_H}.tmp"
"// Generated from ${INPUT}; do not edit.
#pragma once
#include <string>
#include <vector>

#include \"internal/orv42/store/redis.h\"

namespace ${NAMESPACE} {

// The store script ${NAME}: its keys and arguments by name, listed in the order the script reads them.
struct ${TYPE} {
  struct Keys {
${fields_keys}  };
  struct Args {
${fields_args}  };
  Keys keys{};
  Args args{};

  static const ::orv42::store::RedisScript& Script();
  std::vector<std::string> KeyList() const { return {${list_keys}}; }
  std::vector<std::string> ArgList() const { return {${list_args}}; }
};

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT_CPP}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const char kSource[] = {
${bytes}'\\0'};
}  // namespace
const ::orv42::store::RedisScript& ${TYPE}::Script() {
  static const ::orv42::store::RedisScript script(\"${NAME}\", std::string_view(kSource, ${size}));
  return script;
}
}  // namespace ${NAMESPACE}
")
# Written only when changed, so that an unchanged header does not rebuild its users.
file(COPY_FILE "${OUTPUT_H}.tmp" "${OUTPUT_H}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT_H}.tmp")
file(RENAME "${OUTPUT_CPP}.tmp" "${OUTPUT_CPP}")
