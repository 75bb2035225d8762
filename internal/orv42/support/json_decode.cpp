// Decoding request bodies into records: the first JSON value of the body (anything after it is
// ignored), keys matched without regard to ASCII case, unknown keys ignored, a later duplicate key
// winning, null and absent keys leaving scalar fields as they were, and a value of the wrong type,
// invalid UTF-8 or a lone surrogate escape in a string, an empty body or a body that is not JSON as
// an error.
#include "internal/orv42/support/json_decode.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <memory_resource>
#include <span>

#include "internal/orv42/support/json.h"
#include "internal/orv42/support/text.h"
#include "internal/orv42/support/zeroize.h"

namespace orv42::support {

JSONRecord::JSONRecord(std::initializer_list<JSONField> list) : fields(list) {}

namespace {

// The parsed body as a small tree. Unlike a boost::json::object it keeps every member in document
// order, duplicates included, which "a later duplicate wins" needs when two keys differ only in
// case. All of it lives in one arena that is zeroed when the decode ends.
struct Node;
using Members = std::pmr::vector<std::pair<std::pmr::string, Node>>;

struct Node {
  enum class Kind { Null, Bool, Int64, UInt64, Double, String, Array, Object };
  explicit Node(std::pmr::memory_resource* mr) : text(mr), items(mr), members(mr) {}

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  std::pmr::string text;
  std::pmr::vector<Node> items;
  Members members;
};

// Builds the tree from the parser's events. Containers are appended to only while they are the
// innermost open one, so the pointers on the stack stay valid.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(std::pmr::memory_resource* mr) : m_mr(mr), m_root(mr), m_key(mr), m_text(mr), m_open(mr) {}

  Node& root() { return m_root; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(Node::Kind::Array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(Node::Kind::Object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_text.append(s.data(), s.size());
    Node& n = add(Node::Kind::String);
    n.text.swap(m_text);
    m_text.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    m_key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    add(Node::Kind::Int64).int64 = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    add(Node::Kind::UInt64).uint64 = u;
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    add(Node::Kind::Double);  // no target takes a fraction; the kind alone is enough to refuse it
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    add(Node::Kind::Bool).boolean = b;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Node::Kind::Null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  Node& add(Node::Kind kind) {
    Node* n = &m_root;
    if (!m_open.empty()) {
      Node& parent = *m_open.back();
      if (parent.kind == Node::Kind::Array) {
        n = &parent.items.emplace_back(m_mr);
      } else {
        // The vector's allocator is handed on to the key string (uses-allocator construction).
        n = &parent.members
                 .emplace_back(std::piecewise_construct, std::forward_as_tuple(m_key), std::forward_as_tuple(m_mr))
                 .second;
        m_key.clear();
      }
    }
    n->kind = kind;
    return *n;
  }
  bool open(Node::Kind kind) {
    m_open.push_back(&add(kind));
    return true;
  }
  bool close() {
    m_open.pop_back();
    return true;
  }

  std::pmr::memory_resource* m_mr;
  Node m_root;
  std::pmr::string m_key;
  std::pmr::string m_text;
  std::pmr::vector<Node*> m_open;
};

using Parser = boost::json::basic_parser<TreeBuilder>;

// Parses the first complete JSON value of body into parser.handler().root() and stops there.
Status parseFirstValue(std::string_view body, Parser& parser) {
  boost::system::error_code ec;
  parser.write_some(true, body.data(), body.size(), ec);
  if (ec) return Fail("invalid JSON: " + ec.message(), ErrorKind::InvalidInput);
  if (!parser.done()) {
    // A number at the very end needs the end of input to be complete; anything else is truncated.
    parser.write_some(false, nullptr, 0, ec);
    if (ec || !parser.done()) return Fail("invalid JSON: unexpected end of input", ErrorKind::InvalidInput);
  }
  return {};
}

std::string assignString(const Node& v) { return std::string(v.text.data(), v.text.size()); }

Status decodeObject(const Node& object, std::span<const JSONField> fields, const std::string& path);

// Puts one value into its field; path names the field in errors ("outer.inner").
Status assign(const Node& v, const JSONField& field, const std::string& path) {
  using Kind = Node::Kind;
  auto wrongType = [&](std::string_view want) {
    return Fail("field \"" + path + "\" must be " + std::string(want), ErrorKind::InvalidInput);
  };
  const bool null = v.kind == Kind::Null;
  return std::visit(
      [&](auto&& target) -> Status {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string*>) {
          if (null) return {};
          if (v.kind != Kind::String) return wrongType("a string");
          *target = assignString(v);
        } else if constexpr (std::is_same_v<T, std::int64_t*>) {
          if (null) return {};
          if (v.kind != Kind::Int64) return wrongType("an integer");
          *target = v.int64;
        } else if constexpr (std::is_same_v<T, std::uint64_t*>) {
          if (null) return {};
          if (v.kind == Kind::UInt64) {
            *target = v.uint64;
          } else if (v.kind == Kind::Int64 && v.int64 >= 0) {
            *target = static_cast<std::uint64_t>(v.int64);
          } else {
            return wrongType("a non-negative integer");
          }
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (null) return {};
          if (v.kind != Kind::Bool) return wrongType("true or false");
          *target = v.boolean;
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>*>) {
          if (null) {
            target->clear();
            return {};
          }
          if (v.kind != Kind::String) return wrongType("a Base64 string");
          std::optional<std::vector<std::uint8_t>> bytes = Base64Decode(v.text);
          if (!bytes) return wrongType("a Base64 string");
          *target = std::move(*bytes);
        } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>*>) {
          if (null) {
            target->reset();
            return {};
          }
          if (v.kind != Kind::String) return wrongType("a Base64 string");
          std::optional<std::vector<std::uint8_t>> bytes = Base64Decode(v.text);
          if (!bytes) return wrongType("a Base64 string");
          *target = std::move(*bytes);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>*>) {
          if (null) {
            target->clear();
            return {};
          }
          if (v.kind != Kind::Array) return wrongType("an array of strings");
          std::vector<std::string> list;
          list.reserve(v.items.size());
          for (const Node& item : v.items) {
            if (item.kind != Kind::String && item.kind != Kind::Null) return wrongType("an array of strings");
            list.push_back(assignString(item));
          }
          *target = std::move(list);
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>*>) {
          if (null) {
            target->clear();
            return {};
          }
          if (v.kind != Kind::Object) return wrongType("an object of strings");
          for (const auto& [key, value] : v.members) {
            if (value.kind != Kind::String && value.kind != Kind::Null) return wrongType("an object of strings");
          }
          for (const auto& [key, value] : v.members) {
            (*target)[std::string(key.data(), key.size())] = assignString(value);
          }
        } else if constexpr (std::is_same_v<T, JSONRecordMap>) {
          if (null) {
            if (target.clear) target.clear();
            return {};
          }
          if (v.kind != Kind::Object) return wrongType("an object");
          for (const auto& [key, value] : v.members) {
            const std::string name(key.data(), key.size());
            if (value.kind != Kind::Object) {
              return Fail("field \"" + path + "." + name + "\" must be an object", ErrorKind::InvalidInput);
            }
            const JSONRecord record = target.entry(name);
            TRY(decodeObject(value, record.fields, path + "." + name + "."));
          }
        } else {
          static_assert(std::is_same_v<T, JSONRecord>);
          if (null) return {};
          if (v.kind != Kind::Object) return wrongType("an object");
          return decodeObject(v, target.fields, path + ".");
        }
        return {};
      },
      field.target);
}

Status decodeObject(const Node& object, std::span<const JSONField> fields, const std::string& path) {
  // Members are applied in document order, so a later duplicate key wins.
  for (const auto& [key, value] : object.members) {
    for (const JSONField& field : fields) {
      if (EqualFoldASCII(std::string_view(key.data(), key.size()), field.key)) {
        TRY(assign(value, field, path + std::string(field.key)));
        break;
      }
    }
  }
  return {};
}

// The memory of one decode: a small first block on the stack, then heap blocks, all zeroed at the end.
class Arena {
 public:
  Arena() : m_arena(m_initial.data(), m_initial.size(), &m_heap) {}
  ~Arena() {
    m_arena.release();  // heap blocks go back through m_heap, which zeroes them
    Zeroize(m_initial.data(), m_initial.size());
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  std::pmr::memory_resource* resource() { return &m_arena; }

 private:
  std::array<std::byte, 2048> m_initial;
  ZeroingResource m_heap;
  std::pmr::monotonic_buffer_resource m_arena;
};

Status decode(std::string_view body, std::span<const JSONField> fields, std::pmr::memory_resource* mr) {
  // Default options: at most 32 levels deep, no comments, no trailing commas, UTF-8 checked.
  Parser parser(boost::json::parse_options{}, mr);
  TRY(parseFirstValue(body, parser));
  const Node& root = parser.handler().root();
  if (root.kind == Node::Kind::Null) return {};  // a null body decodes to an empty record
  if (root.kind != Node::Kind::Object) return Fail("request body must be a JSON object", ErrorKind::InvalidInput);
  return decodeObject(root, fields, "");
}

}  // namespace

Status DecodeJSONObject(std::string_view body, std::initializer_list<JSONField> fields) {
  // The tree is destroyed inside decode, before the arena it lives in is zeroed. The parser's own
  // scratch space for strings with escapes is a stack buffer inside Boost.JSON that we cannot reach;
  // the caller's body and the fields filled are the caller's to wipe.
  Arena arena;
  return decode(body, std::span<const JSONField>(fields.begin(), fields.size()), arena.resource());
}

std::optional<std::string> FirstStringOverLimit(std::string_view body,
                                                const std::function<std::size_t(std::string_view)>& limitOf) {
  // Parsed the way DecodeJSONObject parses, in memory zeroed at the end: the body may hold a secret.
  Arena arena;
  Parser parser(boost::json::parse_options{}, arena.resource());
  if (!parseFirstValue(body, parser)) return std::nullopt;
  const Node& root = parser.handler().root();
  if (root.kind != Node::Kind::Object) return std::nullopt;
  for (const auto& [key, value] : root.members) {
    const std::string_view name(key.data(), key.size());
    if (value.kind == Node::Kind::String && value.text.size() > limitOf(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace orv42::support
