// Test helper: the rows of a golden-vector table as parameters of a parameterised test, each case
// named after its input values so that a failure says which input broke.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <exception>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/common/json_file.h"

namespace orv42::testing {

struct VectorCase {
  std::string name;         // unique within its table, only [A-Za-z0-9_]
  boost::json::value data;  // the row
  std::size_t index = 0;    // its position in the table
};

// gtest prints a failing case's parameter with this.
inline void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name << " " << boost::json::serialize(c.data); }

// Letters and digits kept, every run of other bytes made one "_", at most 40 characters.
inline std::string SanitizedCaseName(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0 && static_cast<unsigned char>(ch) < 0x80) {
      out.push_back(ch);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  if (out.size() > 40) out.resize(40);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The rows of `table` in tests/data/<file>, named after the values of inputKeys (each sanitised on
// its own, empty ones left out); a name already taken gets the row number appended. A file that cannot be read or a
// table that is missing gives no cases; check VectorTableSize in a plain test so that this fails.
inline std::vector<VectorCase> LoadVectorCases(const std::string& file, const char* table,
                                               std::initializer_list<const char*> inputKeys) {
  std::vector<VectorCase> cases;
  boost::json::value root;
  try {
    root = LoadJSON(file);
  } catch (const std::exception&) {
    return cases;
  }
  const boost::json::array* rows =
      root.is_object() && root.as_object().contains(table) ? root.as_object().at(table).if_array() : nullptr;
  if (rows == nullptr) return cases;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const boost::json::value& row = (*rows)[i];
    std::string base;
    for (const char* key : inputKeys) {
      const boost::json::value* v = row.is_object() ? row.as_object().if_contains(key) : nullptr;
      if (v == nullptr) continue;
      const std::string part =
          SanitizedCaseName(v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v));
      if (part.empty()) continue;
      if (!base.empty()) base.push_back('_');
      base += part;
    }
    if (base.empty()) base = "empty";
    std::string name = base;
    for (std::size_t k = i; !taken.insert(name).second; ++k) name = base + "_" + std::to_string(k);
    cases.push_back({name, row, i});
  }
  return cases;
}

inline std::string VectorCaseName(const ::testing::TestParamInfo<VectorCase>& info) { return info.param.name; }

// The row count of a table, for the tests that check no table is empty.
inline std::size_t VectorTableSize(const std::string& file, const char* table) {
  return LoadVectorCases(file, table, {}).size();
}

}  // namespace orv42::testing

// Declares the fixture `Suite` over the rows of `table` in tests/data/`file`, each case named after
// the values of the input keys given last. Write the checks with TEST_P(Suite, ...) and read the
// row with GetParam().data.
#define ORV42_VECTOR_TABLE(Suite, file, table, ...)                                                            \
  class Suite : public ::testing::TestWithParam<::orv42::testing::VectorCase> {};                              \
  INSTANTIATE_TEST_SUITE_P(Reference, Suite,                                                                   \
                           ::testing::ValuesIn(::orv42::testing::LoadVectorCases(file, table, {__VA_ARGS__})), \
                           ::orv42::testing::VectorCaseName)
