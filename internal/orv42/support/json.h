// JSON text output with the escaping rules our peers expect: compact, keys in declared order,
// "<", ">" and "&" escaped as \u003c etc., invalid UTF-8 replaced, byte strings as padded Base64.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv42::support {

// Appends the text as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text);

// Standard Base64 with padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// Builds one JSON object member by member.
class JSONObjectWriter {
 public:
  JSONObjectWriter& String(std::string_view key, std::string_view value);
  JSONObjectWriter& Int(std::string_view key, std::int64_t value);
  JSONObjectWriter& Bool(std::string_view key, bool value);
  JSONObjectWriter& Bytes(std::string_view key, std::span<const std::uint8_t> value);
  // A member whose value is already JSON text.
  JSONObjectWriter& Raw(std::string_view key, std::string_view json);
  std::string Finish() const { return m_out + "}"; }

 private:
  void key(std::string_view k);
  std::string m_out = "{";
  bool m_first = true;
};

}  // namespace orv42::support
