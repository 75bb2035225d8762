// The word lists split into their words at build time: each word is a span of its compiled-in text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orv42::wordlists {

struct WordSpan {
  std::uint32_t offset;
  std::uint32_t length;
};

// One list's words as spans of its text, and the position of the first word that repeats an
// earlier one (-1 when every word is unique).
struct WordTable {
  std::span<const WordSpan> words;
  std::int64_t firstDuplicate = -1;
};

struct WordTables {
  WordTable firstname;
  WordTable lastname;
  WordTable fingerprint;
};

// The tables of the texts compiled into the program (see EmbeddedTexts).
WordTables EmbeddedTables();

inline std::string_view WordAt(std::string_view text, WordSpan span) { return text.substr(span.offset, span.length); }

}  // namespace orv42::wordlists
