// JSON text output with the escaping rules our peers expect: compact, keys in declared order,
// "<", ">" and "&" escaped as \u003c etc., invalid UTF-8 replaced, byte strings as padded Base64,
// map keys in sorted byte order, absent lists as null; and an indented form for files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv42::support {

// Appends the text as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text);

// Standard Base64 (alphabet A-Z a-z 0-9 + /) with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Strict inverse of Base64Encode: nullopt unless the text is a multiple of four characters from the
// standard alphabet, with "=" only as the one or two final characters and the unused low bits of the
// last character before the padding zero. No whitespace or line breaks are accepted, so every byte
// string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// Byte strings that tell absent (null in JSON) from empty ("").
using OptionalBytes = std::optional<std::vector<std::uint8_t>>;

// Builds one JSON object member by member, in the order the members are added.
class JSONObjectWriter {
 public:
  JSONObjectWriter& String(std::string_view key, std::string_view value);
  JSONObjectWriter& Int(std::string_view key, std::int64_t value);
  JSONObjectWriter& UInt(std::string_view key, std::uint64_t value);
  JSONObjectWriter& Bool(std::string_view key, bool value);
  JSONObjectWriter& Null(std::string_view key);
  // A byte string as padded Base64 ("" when empty; use Null for an absent one).
  JSONObjectWriter& Bytes(std::string_view key, std::span<const std::uint8_t> value);
  // A byte string as padded Base64, or null: when absent, or (for a plain vector) when empty.
  JSONObjectWriter& BytesOrNull(std::string_view key, const OptionalBytes& value);
  JSONObjectWriter& BytesOrNull(std::string_view key, const std::vector<std::uint8_t>& value);
  // An array of strings; an empty list is written as [], an absent one (nullopt) as null.
  JSONObjectWriter& Strings(std::string_view key, const std::vector<std::string>& values);
  JSONObjectWriter& Strings(std::string_view key, const std::optional<std::vector<std::string>>& values);
  // A nested object.
  JSONObjectWriter& Object(std::string_view key, const JSONObjectWriter& value);
  // An object of strings, keys in sorted byte order (the order of std::map<std::string, ...>).
  JSONObjectWriter& Map(std::string_view key, const std::map<std::string, std::string>& values);
  // The same for values that are already JSON text.
  JSONObjectWriter& RawMap(std::string_view key, const std::map<std::string, std::string>& jsonValues);
  // A member whose value is already JSON text.
  JSONObjectWriter& Raw(std::string_view key, std::string_view json);
  std::string Finish() const { return m_out + "}"; }

 private:
  void key(std::string_view k);
  std::string m_out = "{";
  bool m_first = true;
};

// Re-indents compact JSON text (as the writer above produces) for files: one member or element per
// line, two spaces per level, ": " after keys, empty objects and arrays kept as {} and [], no
// trailing newline. String contents, escapes and member order are copied unchanged; whitespace
// outside strings is dropped. The text is not validated.
std::string IndentJSON(std::string_view compact);

}  // namespace orv42::support
