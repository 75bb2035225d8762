// Decoding request bodies into records: the first JSON value of the body (anything after it is
// ignored), keys matched without regard to ASCII case, unknown keys ignored, null and absent keys
// leaving the field as it was, and a value of the wrong type, an empty body or a body that is not
// JSON as an error.
#include "internal/orv42/support/json_decode.h"

#include <boost/json.hpp>

#include "internal/orv42/support/text.h"

namespace orv42::support {

namespace {

// Parses the first complete JSON value and stops there.
Result<boost::json::value> parseFirstValue(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return Fail("invalid JSON: " + ec.message(), ErrorKind::InvalidInput);
  if (!parser.done()) {
    // A number at the very end needs the end of input to be complete; anything else is truncated.
    parser.finish(ec);
    if (ec || !parser.done()) return Fail("invalid JSON: unexpected end of input", ErrorKind::InvalidInput);
  }
  return parser.release();
}

Status assign(const boost::json::value& v, const JSONField& field) {
  if (v.is_null()) return {};
  const std::string key(field.key);
  if (auto* s = std::get_if<std::string*>(&field.target)) {
    if (!v.is_string()) return Fail("field \"" + key + "\" must be a string", ErrorKind::InvalidInput);
    (*s)->assign(v.get_string().data(), v.get_string().size());
  } else if (auto* i = std::get_if<std::int64_t*>(&field.target)) {
    if (!v.is_int64()) return Fail("field \"" + key + "\" must be an integer", ErrorKind::InvalidInput);
    **i = v.get_int64();
  } else if (auto* b = std::get_if<bool*>(&field.target)) {
    if (!v.is_bool()) return Fail("field \"" + key + "\" must be true or false", ErrorKind::InvalidInput);
    **b = v.get_bool();
  }
  return {};
}

}  // namespace

Status DecodeJSONObject(std::string_view body, std::initializer_list<JSONField> fields) {
  TRY_ASSIGN(boost::json::value root, parseFirstValue(body));
  if (root.is_null()) return {};  // a null body decodes to an empty record
  if (!root.is_object()) return Fail("request body must be a JSON object", ErrorKind::InvalidInput);
  // Members are applied in document order, so a later duplicate key wins.
  for (const auto& member : root.get_object()) {
    for (const JSONField& field : fields) {
      if (EqualFoldASCII(member.key(), field.key)) {
        TRY(assign(member.value(), field));
        break;
      }
    }
  }
  return {};
}

}  // namespace orv42::support
