// Fuzz target: request-body decoding into a record with every kind of field (strings, signed and
// unsigned integers, booleans, byte strings, string lists, string maps, nested records), the Base64
// codec and the JSON writer. Whatever decodes must come back unchanged through the writer, and
// through its indented form; the writer's string escaping must always give text the decoder takes.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/utf8.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using orv42::support::AppendJSONString;
using orv42::support::Base64Decode;
using orv42::support::Base64Encode;
using orv42::support::DecodeJSONObject;
using orv42::support::JSONObjectWriter;
using orv42::support::JSONRecord;
using orv42::support::Status;

struct Deepest {
  std::string tag;
  bool on = false;
  bool operator==(const Deepest&) const = default;
};

struct Inner {
  std::string label;
  std::int64_t level = 0;
  std::vector<std::uint8_t> blob;
  std::vector<std::string> names;
  Deepest deepest;
  bool operator==(const Inner&) const = default;
};

struct Everything {
  std::string text;
  std::int64_t signedNumber = 0;
  std::uint64_t unsignedNumber = 0;
  bool flag = false;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  Inner inner;
  bool operator==(const Everything&) const = default;

  Status Decode(std::string_view body) {
    return DecodeJSONObject(body, {{"text", &text},
                                   {"signed", &signedNumber},
                                   {"unsigned", &unsignedNumber},
                                   {"flag", &flag},
                                   {"bytes", &bytes},
                                   {"list", &list},
                                   {"map", &map},
                                   {"inner", JSONRecord{{"label", &inner.label},
                                                        {"level", &inner.level},
                                                        {"blob", &inner.blob},
                                                        {"names", &inner.names},
                                                        {"deepest", JSONRecord{{"tag", &inner.deepest.tag},
                                                                               {"on", &inner.deepest.on}}}}}});
  }

  // Every member written, so that decoding the text into a fresh record must give this one back.
  std::string Encode() const {
    JSONObjectWriter deepest;
    deepest.String("tag", inner.deepest.tag).Bool("on", inner.deepest.on);
    JSONObjectWriter in;
    in.String("label", inner.label).Int("level", inner.level).Bytes("blob", inner.blob).Strings("names", inner.names);
    in.Object("deepest", deepest);
    return JSONObjectWriter()
        .String("text", text)
        .Int("signed", signedNumber)
        .UInt("unsigned", unsignedNumber)
        .Bool("flag", flag)
        .Bytes("bytes", bytes)
        .Strings("list", list)
        .Map("map", map)
        .Object("inner", in)
        .Finish();
  }
};

bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = orv42::support::DecodeRune(text, i);
    if (rune.codePoint == orv42::support::kInvalidRune) return false;
    i += rune.width;
  }
  return true;
}

void checkRecordRoundTrip(std::string_view input) {
  Everything decoded;
  if (!decoded.Decode(input)) return;
  const std::string encoded = decoded.Encode();
  Everything again;
  const Status reread = again.Decode(encoded);
  FUZZ_CHECK(reread.has_value(), "the writer's text does not decode: " + encoded);
  FUZZ_CHECK(again == decoded, "the writer's text decodes to other values: " + encoded);
  const std::string indented = orv42::support::IndentJSON(encoded);
  Everything fromIndented;
  FUZZ_CHECK(fromIndented.Decode(indented).has_value(), "the indented text does not decode: " + indented);
  FUZZ_CHECK(fromIndented == decoded, "the indented text decodes to other values: " + indented);
}

void checkBase64(std::string_view input) {
  // Exactly one accepted text per byte string: whatever decodes is the encoding of its bytes.
  if (const auto bytes = Base64Decode(input)) {
    FUZZ_CHECK(Base64Encode(*bytes) == input, std::string("accepted a second text for the same bytes: ") + std::string(input));
  }
  const std::vector<std::uint8_t> raw(input.begin(), input.end());
  const std::string text = Base64Encode(raw);
  const auto back = Base64Decode(text);
  FUZZ_CHECK(back.has_value() && *back == raw, "its own encoding is refused or changed: " + text);
}

void checkStringEscaping(std::string_view input) {
  std::string body = "{\"text\":";
  AppendJSONString(body, input);
  body += "}";
  Everything decoded;
  FUZZ_CHECK(decoded.Decode(body).has_value(), "an escaped string is not valid JSON: " + body);
  // Valid UTF-8 passes unchanged; anything else has its bad bytes replaced.
  if (validUTF8(input)) FUZZ_CHECK(decoded.text == input, "an escaped string decodes to other text: " + body);
  FUZZ_CHECK(body.find_first_of("<>&") == std::string::npos, "markup characters left unescaped: " + body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRecordRoundTrip(input);
  checkBase64(input);
  checkStringEscaping(input);
  // The indenter takes any text (it does not validate); it must not fail on garbage.
  (void)orv42::support::IndentJSON(input);
  return 0;
}
