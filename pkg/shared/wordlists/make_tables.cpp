// Build-time tool: splits the word-list texts at white space exactly as the program does and
// writes the tables of word spans as C++ source, so the program does not split them at every start.
// Usage: orv42_wordlist_tables <output.cpp> <firstname.txt> <lastname.txt> <fingerprint.txt>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_set>

#include "internal/orv42/crypto/unicode.h"

namespace {

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void writeTable(std::ostringstream& out, const std::string& name, const std::string& text) {
  std::vector<std::string_view> words = orv42::crypto::SplitFields(text);
  long long firstDuplicate = -1;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!seen.insert(words[i]).second) {
      firstDuplicate = static_cast<long long>(i);
      break;
    }
  }
  out << "const WordSpan k_" << name << "[] = {";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i % 8 == 0) out << "\n   ";
    out << " {" << (words[i].data() - text.data()) << ", " << words[i].size() << "},";
  }
  if (words.empty()) out << "{0, 0}";  // a zero-length array is not C++; the count below says 0
  out << "\n};\n";
  out << "constexpr std::size_t k_" << name << "_count = " << words.size() << ";\n";
  out << "constexpr std::int64_t k_" << name << "_duplicate = " << firstDuplicate << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <output.cpp> <firstname.txt> <lastname.txt> <fingerprint.txt>\n", argv[0]);
    return 2;
  }
  const char* names[] = {"firstname", "lastname", "fingerprint"};
  std::ostringstream out;
  out << "// Generated at build time from the word-list texts: do not edit.\n"
         "#include \"pkg/shared/wordlists/tables.h\"\n\n#include <cstddef>\n\n"
         "namespace orv42::wordlists {\n\nnamespace {\n\n";
  for (int i = 0; i < 3; ++i) {
    std::string text;
    if (!readFile(argv[2 + i], text)) {
      std::fprintf(stderr, "cannot read %s\n", argv[2 + i]);
      return 1;
    }
    writeTable(out, names[i], text);
  }
  out << "}  // namespace\n\nWordTables EmbeddedTables() {\n  return WordTables{\n";
  for (const char* n : names) {
    out << "      ." << n << " = {std::span<const WordSpan>(k_" << n << ", k_" << n << "_count), k_" << n
        << "_duplicate},\n";
  }
  out << "  };\n}\n\n}  // namespace orv42::wordlists\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
