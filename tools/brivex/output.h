// Output building blocks shared by the commands: a small JSON value with its writer,
// an aligned text table, and the number texts used in both.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brivex_cli {

class Json {
 public:
  using Array = std::vector<Json>;
  // Keeps insertion order so that output follows the order of the request.
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;  // null
  Json(bool value) : value_(value) {}
  Json(int value) : value_(static_cast<int64_t>(value)) {}
  Json(int64_t value) : value_(value) {}
  Json(uint64_t value) : value_(static_cast<int64_t>(value)) {}
  Json(double value) : value_(value) {}
  Json(const char* value) : value_(std::string(value)) {}
  Json(std::string value) : value_(std::move(value)) {}
  Json(Array value) : value_(std::move(value)) {}
  Json(Object value) : value_(std::move(value)) {}

  static Json MakeObject() { return Json(Object{}); }
  static Json MakeArray() { return Json(Array{}); }

  // Appends to an object (a null value becomes an object first).
  Json& Set(std::string key, Json value);
  // Appends to an array (a null value becomes an array first).
  Json& Push(Json value);

  // Compact one-line text.
  std::string Dump() const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> value_ = nullptr;
};

// The shortest decimal text that reads back as the same float ("1.5", "12", "-0.5").
std::string FloatText(float value);
// The length of the valid UTF-8 sequence of a character beyond ASCII that starts `text`
// (2 to 4 bytes), or 0 when none does: a stray or cut byte, an overlong form, a surrogate.
size_t Utf8SequenceLength(std::string_view text);
// JSON string literal with quotes. Valid UTF-8 passes as it is; control characters become
// escapes, and so does any byte that is not part of valid UTF-8 (as \u00XX, that byte
// taken as one Latin-1 character), so the output is always valid UTF-8.
std::string JsonString(std::string_view bytes);
// "00 1a ff"
std::string HexBytes(const uint8_t* bytes, size_t count);

// Columns padded to the widest cell; the last column is not padded.
class TextTable {
 public:
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace brivex_cli
