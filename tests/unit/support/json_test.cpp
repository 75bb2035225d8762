// Tests of the JSON codec: decoding request bodies into records, writing objects, Base64 and the
// indented form for files.
#include <gtest/gtest.h>

#include <limits>

#include "internal/orv42/support/json.h"
#include "internal/orv42/support/json_decode.h"
#include "internal/orv42/support/zeroize.h"

namespace orv42::support {
namespace {

// Each char is converted modulo 256, so "\xfb" becomes 0xfb even where char is signed. A view made
// straight from a literal ends at its first zero byte, so data with embedded zeros needs a sized
// string.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// A record with one field of every kind, decoded from bodies in the tests below.
struct Record {
  // Every default below is neither zero nor empty. That lets a test tell a field that was left
  // alone from one that was reset: after a null, flag must still be true, while key must have lost
  // its 1.
  std::string name = "unchanged";
  std::int64_t count = -7;
  std::uint64_t size = 7;
  bool flag = true;
  std::vector<std::uint8_t> key = {1};
  std::vector<std::string> tags = {"old"};
  std::map<std::string, std::string> labels = {{"old", "x"}};
  // These two are the targets inside the nested "inner" object. They lie flat in Record, but
  // decode() binds them through a JSONRecord of their own, so "name" and "count" there do not
  // collide with the outer fields.
  std::string innerName = "unchanged";
  std::int64_t innerCount = -7;

  // The target list is built anew on each call from pointers to this object's own fields, so
  // decoding writes straight into them. A second call on the same Record starts from what the
  // first one left behind, which is why the tests use a fresh Record for each body.
  Status decode(std::string_view body) {
    return DecodeJSONObject(body, {{"name", &name},
                                   {"count", &count},
                                   {"size", &size},
                                   {"flag", &flag},
                                   {"key", &key},
                                   {"tags", &tags},
                                   {"labels", &labels},
                                   {"inner", JSONRecord{{"name", &innerName}, {"count", &innerCount}}}});
  }
};

// Expected result for bodies that must change nothing. As a const object without an initializer it
// relies on the defaults above: adding a scalar field without a default would stop this line from
// compiling.
const Record kUntouched;

TEST(JSONDecodeTest, AcceptedBodiesFillTheFields) {
  struct Case {
    const char* what;
    std::string body;
    // A whole record rather than only the changed field, so a body that disturbs an unrelated
    // field fails its case too.
    Record want;
  };
  // Builds an expected record from the defaults plus the given change, so each case spells out
  // only what differs.
  auto with = [](auto change) {
    Record r;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"first value only, the rest ignored", R"({"name":"a"} {"name":"b"} trailing garbage {)",
       with([](Record& r) { r.name = "a"; })},
      {"keys without regard to ASCII case", R"({"NAME":"a","Count":3,"fLaG":false})", with([](Record& r) {
         // The target names are all lower case, so these three keys match only when case is
         // folded.
         r.name = "a";
         r.count = 3;
         r.flag = false;
       })},
      {"a later duplicate wins, exact or in another case", R"({"name":"a","NAME":"b","name":"c","count":1,"COUNT":2})",
       with([](Record& r) {
         // Values are applied in text order across both spellings: name goes "a", "b", "c" and
         // count goes 1, 2.
         r.name = "c";
         r.count = 2;
       })},
      {"unknown keys of any type are ignored", R"({"other":[1,{"x":null}],"name":"a","x":1.5})",
       with([](Record& r) { r.name = "a"; })},
      {"null leaves scalars and records as they were",
       R"({"name":null,"count":null,"size":null,"flag":null,"inner":null})", kUntouched},
      {"null empties lists, byte strings and maps", R"({"key":null,"tags":null,"labels":null})", with([](Record& r) {
         // Unlike the scalars in the case before, these three are reset by null. The non-empty
         // defaults make the difference visible.
         r.key.clear();
         r.tags.clear();
         r.labels.clear();
       })},
      {"absent keys change nothing", "{}", kUntouched},
      {"a null body changes nothing", "null", kUntouched},
      {"leading whitespace", " \n\t{\"count\":0}", with([](Record& r) { r.count = 0; })},
      {"int64 extremes", R"({"count":-9223372036854775808})",
       with([](Record& r) { r.count = std::numeric_limits<std::int64_t>::min(); })},
      {"uint64 maximum", R"({"size":18446744073709551615})",
       with([](Record& r) { r.size = std::numeric_limits<std::uint64_t>::max(); })},
      {"escapes in strings and keys", R"({"n\u0061me":"\u003c\"\\\/\n\u00e9\ud83d\ude00"})",
       with([](Record& r) { r.name = "<\"\\/\n\xc3\xa9\xf0\x9f\x98\x80"; })},
      {"Base64 byte string", R"({"key":"AAEC/w=="})", with([](Record& r) {
         // "AAEC" carries the bytes 0, 1, 2. In "/w==" the values 63 and 48 give 111111 110000,
         // whose first eight bits are 0xff and whose last four are padding.
         r.key = {0, 1, 2, 0xff};
       })},
      {"empty byte string", R"({"key":""})", with([](Record& r) { r.key.clear(); })},
      {"array of strings replaces the list; null elements are empty", R"({"tags":["a",null,"c"]})", with([](Record& r) {
         // The default "old" is gone because a list is replaced, not extended.
         r.tags = {"a", "", "c"};
       })},
      {"empty array", R"({"tags":[]})", with([](Record& r) { r.tags.clear(); })},
      {"map entries are added; exact keys, later duplicate wins, null values empty",
       R"({"labels":{"b":"1","B":"2","b":"3","n":null}})", with([](Record& r) {
         // "old" survives because a map is merged into, not replaced. Case folding stops at field
         // names: "b" and "B" stay separate entries here, and only the second exact "b" overwrites
         // the first, 1 becoming 3.
         r.labels = {{"old", "x"}, {"b", "3"}, {"B", "2"}, {"n", ""}};
       })},
      {"nested record with the same rules", R"({"INNER":{"Name":"in","count":5,"unknown":true,"name":"in2"}})",
       with([](Record& r) {
         // Case folding, ignored unknown keys and the later duplicate winning all hold one level
         // down as well: "Name" sets "in", then "name" sets "in2".
         r.innerName = "in2";
         r.innerCount = 5;
       })},
      {"nested record with null members", R"({"inner":{"name":null}})", kUntouched},
  };
  for (const Case& c : cases) {
    Record got;
    // The streamed part is evaluated only when the assertion fails, so error() is asked for only
    // after a failed decode. ASSERT leaves the whole test, so the cases after a refused body are
    // not run.
    ASSERT_TRUE(got.decode(c.body)) << c.what << ": " << got.decode(c.body).error().message();
    // Compared field by field so that a failure names the field as well as the case. A field added
    // to Record needs its own line here, or its changes go unnoticed.
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.count, c.want.count) << c.what;
    EXPECT_EQ(got.size, c.want.size) << c.what;
    EXPECT_EQ(got.flag, c.want.flag) << c.what;
    EXPECT_EQ(got.key, c.want.key) << c.what;
    EXPECT_EQ(got.tags, c.want.tags) << c.what;
    EXPECT_EQ(got.labels, c.want.labels) << c.what;
    EXPECT_EQ(got.innerName, c.want.innerName) << c.what;
    EXPECT_EQ(got.innerCount, c.want.innerCount) << c.what;
  }
}

TEST(JSONDecodeTest, RefusedBodiesAreInvalidInput) {
  struct Case {
    std::string body;
    const char* message;  // the error's message, or "" for any "invalid JSON: ..." message
  };
  // Bodies with invalid bytes are ordinary literals, because \xff in a raw literal would be four
  // plain characters. The two large numbers are each one above the maximum of their type, and 1.0
  // and 1e2 are refused although their values are whole: an integer must be written without
  // fraction or exponent.
  const Case cases[] = {
      // Not a JSON object.
      {"", ""},
      {"   ", ""},
      {"{", ""},
      {"nul", ""},
      {R"({"name":"a",})", ""},
      {"[1]", "request body must be a JSON object"},
      {"\"text\"", "request body must be a JSON object"},
      {"12", "request body must be a JSON object"},
      {"true", "request body must be a JSON object"},
      // Invalid UTF-8 inside strings and keys: a stray byte, an overlong form, an encoded surrogate.
      {"{\"name\":\"\xff\"}", ""},
      {"{\"name\":\"\xc0\xaf\"}", ""},
      {"{\"name\":\"\xed\xa0\x80\"}", ""},
      {"{\"n\xe9\":1}", ""},
      // Lone surrogate escapes are refused as well rather than replaced.
      {R"({"name":"\ud800"})", ""},
      {R"({"name":"\udc00x"})", ""},
      // Wrong types, per target kind.
      {R"({"name":1})", "field \"name\" must be a string"},
      {R"({"name":["a"]})", "field \"name\" must be a string"},
      {R"({"count":"1"})", "field \"count\" must be an integer"},
      {R"({"count":1.0})", "field \"count\" must be an integer"},
      {R"({"count":1e2})", "field \"count\" must be an integer"},
      {R"({"count":9223372036854775808})", "field \"count\" must be an integer"},
      {R"({"count":true})", "field \"count\" must be an integer"},
      {R"({"size":-1})", "field \"size\" must be a non-negative integer"},
      {R"({"size":18446744073709551616})", "field \"size\" must be a non-negative integer"},
      {R"({"flag":0})", "field \"flag\" must be true or false"},
      {R"({"flag":"true"})", "field \"flag\" must be true or false"},
      {R"({"key":[1,2]})", "field \"key\" must be a Base64 string"},
      {R"({"key":"AAE"})", "field \"key\" must be a Base64 string"},
      {R"({"key":"AA E="})", "field \"key\" must be a Base64 string"},
      {R"({"tags":"a"})", "field \"tags\" must be an array of strings"},
      {R"({"tags":["a",1]})", "field \"tags\" must be an array of strings"},
      {R"({"tags":[["a"]]})", "field \"tags\" must be an array of strings"},
      {R"({"labels":["a"]})", "field \"labels\" must be an object of strings"},
      {R"({"labels":{"a":1}})", "field \"labels\" must be an object of strings"},
      {R"({"inner":"x"})", "field \"inner\" must be an object"},
      {R"({"inner":{"count":"x"}})", "field \"inner.count\" must be an integer"},
      // A wrong type is refused even when a later duplicate would be right.
      {R"({"count":"1","count":1})", "field \"count\" must be an integer"},
  };
  for (const Case& c : cases) {
    Record r;
    Status s = r.decode(c.body);
    // Must stop the test here, since the checks below read the error, which exists only after a
    // failure.
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << c.body;
    // Syntax errors are held only to their prefix and kind, leaving the detail after it free to
    // change. Type errors are compared in full, including the dotted path of a nested field such
    // as "inner.count".
    if (*c.message == '\0') {
      EXPECT_TRUE(s.error().message().starts_with("invalid JSON: ")) << c.body << ": " << s.error().message();
    } else {
      EXPECT_EQ(s.error().message(), c.message) << c.body;
    }
  }
}

TEST(JSONDecodeTest, NestingDeeperThanThirtyTwoLevelsIsRefused) {
  // "x" is not a field of Record, so the depth limit is checked inside a value that is otherwise
  // ignored.
  std::string deep32 = "{\"x\":" + std::string(30, '[') + std::string(30, ']') + "}";
  std::string deep33 = "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "}";
  Record r;
  EXPECT_TRUE(r.decode(deep32));
  EXPECT_FALSE(r.decode(deep33));
}

TEST(JSONEncodeTest, StringsAreEscapedForEmbeddingInPages) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                 "\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Each byte that does not start a valid sequence becomes U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    // The call adds the surrounding quotes itself and appends to what is there, so out has to
    // start empty for each case.
    AppendJSONString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JSONEncodeTest, MembersKeepTheirOrderAndKinds) {
  JSONObjectWriter inner;
  // The returned value is dropped, yet both members appear in the output below, so the calls must
  // alter inner itself. "z" comes before "a" because members keep call order and are not sorted.
  inner.String("z", "last").Int("a", 1);
  // The calls cover each kind at its edges. An absent list (nullopt) is written as null, while an
  // empty one, plain or optional, is written as []. Raw text goes in without quoting, and member
  // keys are escaped like string values.
  const std::string json = JSONObjectWriter()
                               .String("s", "v")
                               .Int("neg", std::numeric_limits<std::int64_t>::min())
                               .UInt("big", std::numeric_limits<std::uint64_t>::max())
                               .Bool("t", true)
                               .Bool("f", false)
                               .Null("nothing")
                               .Bytes("b", bytesOf("ab"))
                               .Bytes("empty", {})
                               .Strings("list", std::vector<std::string>{"x", "<y>"})
                               .Strings("emptyList", std::vector<std::string>{})
                               .Strings("nilList", std::nullopt)
                               .Strings("someList", std::optional<std::vector<std::string>>(std::vector<std::string>{}))
                               .Object("inner", inner)
                               .Object("emptyObject", JSONObjectWriter())
                               .Raw("raw", "[1,2]")
                               .String("<key>", "")
                               .Finish();
  // "ab" is 0x61 0x62, split into 011000 010110 0010(00), that is 24, 22, 8 or "YWI", plus one "="
  // for the missing third byte.
  EXPECT_EQ(json, R"({"s":"v","neg":-9223372036854775808,"big":18446744073709551615,"t":true,"f":false,"nothing":null,)"
                  R"("b":"YWI=","empty":"","list":["x","\u003cy\u003e"],"emptyList":[],"nilList":null,"someList":[],)"
                  R"("inner":{"z":"last","a":1},"emptyObject":{},"raw":[1,2],"\u003ckey\u003e":""})");
}

TEST(JSONEncodeTest, MapKeysAreInByteOrder) {
  // Upper case before lower case, and bytes above 0x7f after ASCII (unsigned order).
  const std::map<std::string, std::string> values = {{"b", "2"},        {"a", "1"}, {"B", "3"},
                                                     {"\xc3\xa9", "4"}, {"", "5"},  {"a<", "6"}};
  // The empty key sorts first and "a" before its extension "a<". A std::map of strings already
  // iterates in this order, since char_traits<char> compares bytes as unsigned.
  EXPECT_EQ(JSONObjectWriter().Map("m", values).Finish(),
            "{\"m\":{\"\":\"5\",\"B\":\"3\",\"a\":\"1\",\"a\\u003c\":\"6\",\"b\":\"2\",\"\xc3\xa9\":\"4\"}}");
  EXPECT_EQ(JSONObjectWriter().Map("m", {}).Finish(), R"({"m":{}})");
  // The keys are given as y, x and come out sorted, while the values are inserted as ready JSON,
  // not as strings.
  EXPECT_EQ(JSONObjectWriter().RawMap("m", {{"y", "[true]"}, {"x", R"({"k":null})"}}).Finish(),
            R"({"m":{"x":{"k":null},"y":[true]}})");
}

TEST(JSONEncodeTest, WrittenObjectsDecodeBack) {
  Record want;
  want.name = "<\xc3\xa9>";
  want.count = -3;
  // These bytes encode to "APv/", so the round trip includes a character from outside letters and
  // digits.
  want.key = {0, 0xfb, 0xff};
  want.tags = {"a", ""};
  want.labels = {{"k", "v"}};
  JSONObjectWriter inner;
  inner.String("name", "in").Int("count", 2);
  const std::string json = JSONObjectWriter()
                               .String("name", want.name)
                               .Int("count", want.count)
                               .Bytes("key", want.key)
                               .Strings("tags", want.tags)
                               .Map("labels", want.labels)
                               .Object("inner", inner)
                               .Finish();
  Record got;
  // Decoding merges into a map, so the default "old" entry would remain and break the comparison.
  // key and tags need no clearing because they are replaced.
  got.labels.clear();
  ASSERT_TRUE(got.decode(json)) << json;
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.tags, want.tags);
  EXPECT_EQ(got.labels, want.labels);
  // Compared with literals because the nested values were written through inner; want.innerName
  // and want.innerCount still hold their defaults.
  EXPECT_EQ(got.innerName, "in");
  EXPECT_EQ(got.innerCount, 2);
}

TEST(Base64Test, EncodesWithPaddingAndDecodesStrictly) {
  // RFC 4648 section 10, and bytes that use "+" and "/".
  const std::pair<std::string, std::string> good[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [plain, text] : good) {
    EXPECT_EQ(Base64Encode(bytesOf(plain)), text);
    // The result is compared without unwrapping it first, so a refused text shows up as a mismatch
    // instead of an access to a missing value.
    EXPECT_EQ(Base64Decode(text), bytesOf(plain)) << text;
  }
  // For "Zh==", "h" is 33 or 100001: its top two bits finish the byte "f" and the low four, 0001,
  // must be zero, as in "g" (100000). Accepting it would give one byte string several spellings.
  // "-" and "_" belong to the URL variant of the alphabet and are refused.
  const char* bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zm9",       // length not a multiple of four
      "Zh==",      // non-zero bits under the padding
      "Zm9=",      // the same with one "="
      "Zm8=Zm8=",  // padding in the middle
      "Z===",      // three "="
      "====",        "Zm9v\n", "Zm 9v", " Zm9v", "Zm9v-_==", "Zm9v!A==", "Zg==\r\n",
      "\xc3\xa9Zg=",  // non-ASCII
  };
  for (const char* text : bad) EXPECT_FALSE(Base64Decode(text).has_value()) << text;
}

TEST(IndentJSONTest, ReindentsCompactTextForFiles) {
  // Each level adds two spaces, empty containers stay closed on one line, and no newline follows
  // the last bracket.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"null", "null"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[],"b":{},"c":[1,"x"],"d":{"e":null}})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    \"x\"\n  ],\n  \"d\": {\n    \"e\": null\n  }\n}"},
      // Structural characters and escapes inside strings are left alone.
      {R"({"k:{,}":"[\"x\\\",\u003c"})", "{\n  \"k:{,}\": \"[\\\"x\\\\\\\",\\u003c\"\n}"},
      // Whitespace outside strings is dropped, inside kept.
      {"{ \"a\" : [ 1 , 2 ] , \"b c\":[ ] }", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b c\": []\n}"},
  };
  for (const auto& [compact, want] : cases) EXPECT_EQ(IndentJSON(compact), want) << compact;
  // The writer's output keeps its member order and escaping.
  EXPECT_EQ(IndentJSON(JSONObjectWriter().String("z", "<").Map("m", {{"b", "1"}, {"a", "2"}}).Finish()),
            "{\n  \"z\": \"\\u003c\",\n  \"m\": {\n    \"a\": \"2\",\n    \"b\": \"1\"\n  }\n}");
}

// Strings are copied whole: what ends one is the first quote after an even run of backslashes.
// Checked against the plain character-by-character reading of the same rule.
TEST(IndentJSONTest, StringsEndOnlyAtAnUnescapedQuote) {
  // Takes the index of an opening quote and returns the index just past the closing one. In
  // {"a":"x\\","b":1} the string opens at 5, the backslash at 7 skips the one at 8, the quote at 9
  // closes it, and the result is 10.
  auto stringEnd = [](std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // Skips the escaped character, whatever it is. After a backslash in last place i runs past
        // the end, the loop stops, and the text size is returned.
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  };
  const std::string cases[] = {
      R"({"a":"x\\","b":1})",      // an escaped backslash, then the closing quote
      R"({"a":"x\"","b":1})",      // an escaped quote inside
      R"({"a":"\\\"{,}","b":[]})",  // three backslashes: the quote after them is escaped
      R"({"a":"\"})",              // no closing quote: the rest is the string
      R"({"a":"x\)",               // a backslash last
      R"(["",""])",
  };
  for (const std::string& compact : cases) {
    const std::string out = IndentJSON(compact);
    // The string value after "a" (or the first string) comes out byte for byte.
    const std::size_t open = compact.find('"', compact.find(':') == std::string::npos ? 0 : compact.find(':'));
    // The search for open starts at the first colon to step over the key "a"; the array case has
    // no colon and starts at its first string. For an unclosed string the value is all the
    // remaining text, closing brace included.
    const std::string value = compact.substr(open, stringEnd(compact, open) - open);
    EXPECT_NE(out.find(value), std::string::npos) << compact << " -> " << out;
    // And what follows the string is laid out as structure: the next member on its own line.
    if (compact.find("\"b\"", open + value.size()) != std::string::npos) {
      // Reached by the first three cases. Had the string's end been put too late, the comma would
      // have been copied as string content and no line break would follow it.
      EXPECT_NE(out.find(",\n  \"b\": "), std::string::npos) << compact << " -> " << out;
    }
  }
}

TEST(ZeroizeTest, ZeroesExactlyTheGivenRange) {
  // The range covers indexes 1 to 3, so the non-zero bytes at both ends reveal a write one too
  // early or one too far.
  std::array<unsigned char, 5> buffer = {1, 2, 3, 4, 5};
  Zeroize(buffer.data() + 1, 3);
  EXPECT_EQ(buffer, (std::array<unsigned char, 5>{1, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace orv42::support
