// Test helper: reads a JSON data file from tests/data.
#pragma once

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

namespace orv42::testing {

// A file that cannot be opened reads as empty text, which makes the parse throw.
inline boost::json::value LoadJSON(const std::string& relativePath) {
  std::ifstream in(std::string(ORV42_SOURCE_DIR "/tests/data/") + relativePath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

inline std::string Str(const boost::json::value& v, const char* key) {
  // Passing the size keeps any text after an embedded NUL.
  return std::string(v.at(key).as_string().c_str(), v.at(key).as_string().size());
}

// The conversion must be exact: 3.0 gives 3, while 1.5 throws.
inline std::int64_t Int(const boost::json::value& v, const char* key) { return v.at(key).to_number<std::int64_t>(); }

}  // namespace orv42::testing
