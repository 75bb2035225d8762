// Unicode text handling: UTF-8 decoding, NFKD normalisation and lower-casing.
#include "internal/orv42/crypto/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace orv42::crypto {

namespace {

// Walks UTF-8 text one code point at a time with DecodeRune and builds normalised or lower-cased
// copies, or finds white space to trim or split at. NormalizeNFKD passes whole valid runs to
// utf8proc, since reordering combining marks needs their neighbours, while ToLower maps each code
// point alone. TrimSpace and SplitFields share IsSpace and return views into the caller's text,
// which must outlive them.
void appendRune(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

void appendNFKD(std::string& out, std::string_view valid) {
  if (valid.empty()) return;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                                   UTF8PROC_COMPAT));
  if (n < 0) {
    // Only allocation failure can get here: the run was checked to be valid UTF-8.
    std::abort();
  }
  out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  // utf8proc_map allocates its result with malloc, so the caller frees it.
  std::free(mapped);
}

}  // namespace

std::string NormalizeNFKD(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t runStart = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedRune r = DecodeRune(text, pos);
    // Flushes the valid run before the bad byte, copies that byte and starts a new run after it.
    // For 'A', 0xFF, 'B' the runs are [0, 1) and [2, 3), the last one flushed after the loop.
    if (r.codePoint == kInvalidRune) {
      appendNFKD(out, text.substr(runStart, pos - runStart));
      out.push_back(text[pos]);
      pos += 1;
      runStart = pos;
      continue;
    }
    pos += r.width;
  }
  appendNFKD(out, text.substr(runStart));
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedRune r = DecodeRune(text, pos);
    if (r.codePoint == kInvalidRune) {
      appendRune(out, 0xFFFD);
    } else if (r.codePoint < 0x80) {
      char c = static_cast<char>(r.codePoint);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else {
      appendRune(out, utf8proc_tolower(r.codePoint));
    }
    pos += r.width;
  }
  return out;
}

bool IsSpace(std::int32_t cp) {
  for (std::int32_t space : kWhiteSpace) {
    if (cp == space) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    DecodedRune r = DecodeRune(text, start);
    if (!IsSpace(r.codePoint)) break;
    start += r.width;
  }
  std::size_t end = text.size();
  // Walk back to the start of the last code point, then test it.
  while (end > start) {
    // A UTF-8 sequence has at most four bytes, so this steps back over at most three continuation
    // bytes. With U+3000 (E3 80 80) ending at 5, p goes from 4 to 2, and 2 + 3 = 5 confirms a
    // whole code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    DecodedRune r = DecodeRune(text, p);
    if (p + r.width != end) {
      // The trailing bytes do not form one code point ending here; they are not space.
      break;
    }
    if (!IsSpace(r.codePoint)) break;
    end = p;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // npos means that no field is open. In " ab c" a field opens at 1 and closes at 3 as "ab"; the
  // one opened at 4 is still open at the end and is added after the loop.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    DecodedRune r = DecodeRune(text, pos);
    if (IsSpace(r.codePoint)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += r.width;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace orv42::crypto
