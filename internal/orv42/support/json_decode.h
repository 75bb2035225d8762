// Decoding request bodies into records: the first JSON value of the body (anything after it is
// ignored), keys matched without regard to ASCII case, unknown keys ignored, a later duplicate key
// winning, null and absent keys leaving scalar fields as they were, and a value of the wrong type,
// invalid UTF-8 or a lone surrogate escape in a string, an empty body or a body that is not JSON as
// an error.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/orv42/support/error.h"

namespace orv42::support {

struct JSONField;

// A nested object decoded into its own fields with the same rules; null leaves them as they were.
struct JSONRecord {
  JSONRecord(std::initializer_list<JSONField> fields);
  std::vector<JSONField> fields;
};

// An object whose members are all records of one kind (a map from key to record): for each member,
// in document order, entry(key) makes a fresh record in the caller's map and returns its fields.
// null calls clear; a member that is not an object is an error.
struct JSONRecordMap {
  std::function<JSONRecord(const std::string& key)> entry;
  std::function<void()> clear;
};

// One member of the record and where its value goes. What each target accepts:
//   std::string*                          a string
//   std::int64_t*, std::uint64_t*         an integer in range (no fraction, no exponent)
//   bool*                                 true or false
//   std::vector<std::uint8_t>*            a byte string: padded standard Base64 (see Base64Decode),
//                                         replacing the bytes; other text is an error, null empties them
//   std::optional<std::vector<std::uint8_t>>*  the same, but null makes it absent (nullopt)
//   std::vector<std::string>*             an array of strings, replacing the list; null elements
//                                         become "", null empties the list
//   std::map<std::string, std::string>*   an object of strings, added to the map (exact keys, a later
//                                         duplicate wins); null values become "", null empties the map
//   JSONRecord                            an object
//   JSONRecordMap                         an object of objects
// Null leaves strings, numbers, booleans and records unchanged.
struct JSONField {
  using Target = std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*, std::vector<std::uint8_t>*,
                              std::optional<std::vector<std::uint8_t>>*,
                              std::vector<std::string>*, std::map<std::string, std::string>*, JSONRecord,
                              JSONRecordMap>;
  std::string_view key;
  Target target;
};

// Decodes the first JSON value of body, which must be an object (or null, which changes nothing),
// into the fields. Errors are InvalidInput. Bodies may carry secrets, so the parsed copy of the body
// lives in memory that is zeroed before this returns.
Status DecodeJSONObject(std::string_view body, std::initializer_list<JSONField> fields);

// The name of the first string member of the body's first JSON value (an object) longer than
// limitOf(its name), or nullopt (also when the body is not an object). Parsed like DecodeJSONObject,
// in memory zeroed before this returns.
std::optional<std::string> FirstStringOverLimit(std::string_view body,
                                                const std::function<std::size_t(std::string_view)>& limitOf);

}  // namespace orv42::support
