// Fuzz target: the token file at start. The file on disk is not trusted (it may be damaged or
// planted): reading it must never crash, and whatever it reads must be written back as a file that
// reads to the same records, so that the first save after a start never produces a file the next
// start refuses. Also the RFC 3339 reader and writer: every accepted time is written as text that
// reads back to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/orv42/support/timefmt.h"
#include "internal/orv42/web/areas/server_setup/token_database.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using orv42::support::WallTime;

void checkTime(std::string_view input) {
  const std::optional<WallTime> t = orv42::support::ParseRFC3339(input);
  if (!t) return;
  FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1000000000, std::string(input));
  const std::string text = orv42::support::FormatRFC3339Nano(*t);
  const std::optional<WallTime> back = orv42::support::ParseRFC3339(text);
  FUZZ_CHECK(back.has_value(), "a read time is written as text that does not read: " + text);
  FUZZ_CHECK(*back == *t, "a read time is written as another instant: " + text);
}

void checkDatabase(std::string_view input) {
  orv42::support::Result<orv42::web::TokenDatabase> db = orv42::web::DecodeTokenDatabase(input);
  if (!db) return;
  const std::string written = db->ToJSON();
  orv42::support::Result<orv42::web::TokenDatabase> again = orv42::web::DecodeTokenDatabase(written);
  FUZZ_CHECK(again.has_value(), "a loaded file is saved as one that does not load: " + written);
  FUZZ_CHECK(again->ToJSON() == written, "a loaded file is saved as other records: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Local times depend on the zone; a fixed one with an offset exercises the offset arithmetic.
  static const bool zoned = [] { return setenv("TZ", "XST-5:30", 1) == 0; }();
  (void)zoned;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkTime(input);
  checkDatabase(input);
  return 0;
}
