// JSON text output with the escaping rules our peers expect: compact, keys in declared order,
// "<", ">" and "&" escaped as \u003c etc., invalid UTF-8 replaced, byte strings as padded Base64,
// map keys in sorted byte order, absent lists as null; and an indented form for files.
#include "internal/orv42/support/json.h"

#include <cstring>

#include <cstdio>

#include "internal/orv42/support/utf8.h"

namespace orv42::support {

// Produces JSON by appending to one growing string, and re-indents finished text in a separate
// pass. JSONObjectWriter sends each key and string value through AppendJSONString and byte strings
// through Base64Encode, so the escaping rules live in one place; raw JSON values bypass them. Its
// buffer holds an object without the closing brace until Finish or an enclosing Object call
// supplies it. Base64Decode accepts just the texts Base64Encode can produce, and IndentJSON works
// on plain text with no knowledge of the writer.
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
    // Only one byte is skipped, not r.width, so decoding resumes at the very next byte and a valid
    // character right after a broken one is kept.
    if (r.codePoint == kInvalidRune) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators unescaped, but older JavaScript treats them as line ends
    // inside string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes. Bytes 4d 61 6e give
    // 19, 22, 5 and 46, which is "TWFu".
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing low bytes stay zero, which is what Base64Decode requires of the unused bits. A
    // single byte 4d gives indexes 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters after the length check, so size() - 2 is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short. For "====" padding is 2, so the first two characters are
    // still looked up as digits and the text is refused.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j < digits) {
        d = base64Value(text[i + j]);
        if (d < 0) return std::nullopt;  // also catches "=" anywhere but the end
      }
      // Padding positions shift in zero bits, so v is always a full 24-bit group and the shifts
      // below are the same for every length.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (digits >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (digits == 4) out.push_back(static_cast<std::uint8_t>(v));
    // Bits that fall into the padding must be zero, or two texts would decode to the same bytes.
    if (digits == 3 && (v & 0xFF) != 0) return std::nullopt;
    // "TQ==" gives v = 0x4D0000 and passes; "TR==" gives 0x4D1000, whose low 16 bits are not zero,
    // and is refused.
    if (digits == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  }
  return out;
}

// Writes the separating comma before every member except the first. The caller must append exactly
// one JSON value right after it, or the object becomes malformed. Duplicate keys are not detected.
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

JSONObjectWriter& JSONObjectWriter::UInt(std::string_view k, std::uint64_t value) {
  key(k);
  m_out += std::to_string(value);
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Null(std::string_view k) {
  key(k);
  m_out += "null";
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

// The key is not written here, since Bytes and Null each write it themselves. An engaged but empty
// value goes to Bytes and comes out as "", unlike in the vector overload below.
JSONObjectWriter& JSONObjectWriter::BytesOrNull(std::string_view key, const OptionalBytes& value) {
  return value ? Bytes(key, *value) : Null(key);
}

JSONObjectWriter& JSONObjectWriter::BytesOrNull(std::string_view key, const std::vector<std::uint8_t>& value) {
  return value.empty() ? Null(key) : Bytes(key, value);
}

JSONObjectWriter& JSONObjectWriter::Strings(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  m_out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) m_out.push_back(',');
    AppendJSONString(m_out, values[i]);
  }
  m_out.push_back(']');
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Strings(std::string_view k, const std::optional<std::vector<std::string>>& values) {
  return values ? Strings(k, *values) : Null(k);
}

JSONObjectWriter& JSONObjectWriter::Object(std::string_view k, const JSONObjectWriter& value) {
  key(k);
  // The nested buffer lacks its closing brace, so it is added here. The text is copied: members
  // added to value afterwards do not appear in this object.
  m_out += value.m_out;
  m_out.push_back('}');
  return *this;
}

JSONObjectWriter& JSONObjectWriter::Map(std::string_view k, const std::map<std::string, std::string>& values) {
  JSONObjectWriter inner;
  // std::map orders std::string keys by char_traits<char>, which compares bytes as unsigned.
  for (const auto& [name, value] : values) inner.String(name, value);
  return Object(k, inner);
}

JSONObjectWriter& JSONObjectWriter::RawMap(std::string_view k, const std::map<std::string, std::string>& jsonValues) {
  JSONObjectWriter inner;
  for (const auto& [name, json] : jsonValues) inner.Raw(name, json);
  return Object(k, inner);
}

// The text is neither checked nor escaped, so the caller must pass one complete JSON value; an
// empty text would leave the key without a value.
JSONObjectWriter& JSONObjectWriter::Raw(std::string_view k, std::string_view json) {
  key(k);
  m_out += json;
  return *this;
}

// Makes a single pass in which depth is the only state carried from one token to the next.
// {"a":[1,2]} becomes six lines, with "a" indented by two spaces, 1 and 2 by four, and each
// closing bracket back at the level of the line that opened it.
std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 8);
  int depth = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // A string is copied whole, in one append (keys in Base64 make most of a large document):
        // it ends at the first quote that no backslash escapes, or with the text.
        // A quote is escaped when an odd number of backslashes stands right before it.
        const std::size_t n = compact.size();
        // Stays at n when no closing quote is found, so an unterminated string is copied up to the
        // end of the text.
        std::size_t end = n;
        for (std::size_t from = i + 1; from < n;) {
          const void* hit = std::memchr(compact.data() + from, '"', n - from);
          if (hit == nullptr) break;
          const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(hit) - compact.data());
          // Counting stops at the opening quote. One backslash before the quote escapes it and the
          // search goes on; two are an escaped backslash, so the quote ends the string.
          std::size_t slashes = 0;
          while (quote - slashes > i + 1 && compact[quote - slashes - 1] == '\\') ++slashes;
          if (slashes % 2 == 0) {
            end = quote + 1;
            break;
          }
          from = quote + 1;
        }
        out.append(compact.substr(i, end - i));
        // The loop's ++i then lands on the first character after the string.
        i = end - 1;
        break;
      }
      case '{':
      case '[': {
        out.push_back(c);
        // An empty object or array stays on one line.
        std::size_t next = compact.find_first_not_of(" \t\r\n", i + 1);
        // Jumping to the closing bracket skips its own case, which would lower the depth; that is
        // why depth is raised only in the other branch.
        if (next != std::string_view::npos && compact[next] == (c == '{' ? '}' : ']')) {
          out.push_back(compact[next]);
          i = next;
        } else {
          newline(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        // Unbalanced text must not drive the depth below zero (a negative indent is a huge count).
        if (depth > 0) --depth;
        newline(out, depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace orv42::support
