// JSON text output with the escaping rules our peers expect: compact, keys in declared order,
// "<", ">" and "&" escaped as \u003c etc., invalid UTF-8 replaced, byte strings as padded Base64.
#include "internal/orv42/support/json.h"

#include <cstdio>

#include "internal/orv42/support/utf8.h"

namespace orv42::support {

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text, i);
    const std::size_t len = r.width;
    const auto cp = static_cast<std::uint32_t>(r.codePoint);
    if (r.codePoint == kInvalidRune) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void JSONObjectWriter::key(std::string_view k) {
  if (!m_first) m_out.push_back(',');
  m_first = false;
  AppendJSONString(m_out, k);
  m_out.push_back(':');
}

JSONObjectWriter& JSONObjectWriter::String(std::string_view k, std::string_view value) {
  key(k);
  AppendJSONString(m_out, value);
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Int(std::string_view k, std::int64_t value) {
  key(k);
  m_out += std::to_string(value);
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Bool(std::string_view k, bool value) {
  key(k);
  m_out += value ? "true" : "false";
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Bytes(std::string_view k, std::span<const std::uint8_t> value) {
  key(k);
  m_out.push_back('"');
  m_out += Base64Encode(value);
  m_out.push_back('"');
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Raw(std::string_view k, std::string_view json) {
  key(k);
  m_out += json;
  return *this;
}

}  // namespace orv42::support
