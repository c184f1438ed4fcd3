#pragma once
// The JSON tree every request stage works on.
//
// Numbers keep their literal text; strings hold valid UTF-8; objects keep their
// members sorted by key (byte order) with unique keys, so compact writing in key
// order costs nothing and lookups are binary searches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kevo::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // sorted ascending by key, keys unique

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  // Members need not be sorted; they are sorted here and the last duplicate wins.
  Value(Object o);
  Value(NumberText n) : v_(std::move(n)) {}

  static Value number(std::string literal) { return Value(NumberText{std::move(literal)}); }
  static Value integer(int64_t n) { return number(std::to_string(n)); }
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }
  // Members already sorted ascending by key with unique keys (not checked): no sorting
  // pass. For builders that produce members in order, such as the parser.
  static Value sortedObject(Object o) {
    Value v;
    v.v_ = std::move(o);
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors require the matching kind: another kind throws std::bad_variant_access, in
  // every build (a programming error, so callers check the kind first).
  bool asBool() const { return std::get<bool>(v_); }
  const std::string& numberText() const { return std::get<NumberText>(v_).text; }
  const std::string& str() const { return std::get<std::string>(v_); }
  std::string& str() { return std::get<std::string>(v_); }
  const Array& arr() const { return std::get<Array>(v_); }
  Array& arr() { return std::get<Array>(v_); }
  const Object& obj() const { return std::get<Object>(v_); }
  Object& obj() { return std::get<Object>(v_); }

  // Kind-tolerant readers: empty / none when the kind differs.
  std::string_view strOr(std::string_view fallback = {}) const {
    return isString() ? std::string_view(str()) : fallback;
  }
  // The number as a signed 64-bit integer when its literal is a plain integer in range.
  std::optional<int64_t> asInt() const;

  // Object member lookup (binary search); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces a member, keeping order; the value must be an object.
  Value& set(std::string key, Value v);
  // Removes a member; false when it was absent.
  bool erase(std::string_view key);

  bool operator==(const Value& o) const = default;

 private:
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

}  // namespace kevo::json
