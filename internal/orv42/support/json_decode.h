// Decoding request bodies into records: the first JSON value of the body (anything after it is
// ignored), keys matched without regard to ASCII case, unknown keys ignored, null and absent keys
// leaving the field as it was, and a value of the wrong type, an empty body or a body that is not
// JSON as an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "internal/orv42/support/error.h"

namespace orv42::support {

struct JSONField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

// Decodes the first JSON value of body, which must be an object, into the fields.
Status DecodeJSONObject(std::string_view body, std::initializer_list<JSONField> fields);

}  // namespace orv42::support
