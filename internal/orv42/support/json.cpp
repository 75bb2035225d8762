// JSON text output with the escaping rules our peers expect: compact, keys in declared order,
// "<", ">" and "&" escaped as \u003c etc., invalid UTF-8 replaced, byte strings as padded Base64.
#include "internal/orv42/support/json.h"

#include <cstdio>

namespace orv42::support {

namespace {

// Length of the valid UTF-8 sequence at pos, or 0 when the bytes there are not valid.
std::size_t validRuneLength(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t avail = s.size() - pos;
  unsigned char b0 = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < need) return 0;
  for (std::size_t i = 1; i < need; ++i) {
    unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need;
}

}  // namespace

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
    std::uint32_t cp = 0;
    std::size_t len = validRuneLength(text, i, cp);
    if (len == 0) {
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
