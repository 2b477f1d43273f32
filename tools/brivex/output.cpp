/*
 * Turns values into the text the commands print: JSON, aligned tables, shortest decimals and hex.
 * A Json tree is grown with Set and Push and then serialised by Dump, which walks it recursively
 * and sends both strings and object keys through JsonString. JsonString relies on
 * Utf8SequenceLength to decide which bytes may pass unescaped. Nothing is shared between calls;
 * each result is built in a local string.
 */
#include "output.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brivex_cli {

// Only null changes type here; on a value of another kind std::get throws std::bad_variant_access.
// Keys are not compared, so setting one twice writes it twice.
Json& Json::Set(std::string key, Json value) {
  if (std::holds_alternative<std::nullptr_t>(value_)) value_ = Object{};
  std::get<Object>(value_).emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::Push(Json value) {
  if (std::holds_alternative<std::nullptr_t>(value_)) value_ = Array{};
  std::get<Array>(value_).push_back(std::move(value));
  return *this;
}

std::string Json::Dump() const {
  struct Writer {
    std::string out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool v) { out += v ? "true" : "false"; }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(double v) {
      if (!std::isfinite(v)) {
        out += "null";  // JSON has no NaN or infinity
        return;
      }
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
      out.append(buffer, result.ptr);
    }
    void operator()(const std::string& v) { out += JsonString(v); }
    void operator()(const Array& v) {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        // Visiting with *this, not a fresh Writer, keeps nested values appending to the same
        // string.
        std::visit(*this, v[i].value_);
      }
      out += ']';
    }
    void operator()(const Object& v) {
      out += '{';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += JsonString(v[i].first);
        out += ':';
        std::visit(*this, v[i].second.value_);
      }
      out += '}';
    }
  };
  Writer writer;
  std::visit(writer, value_);
  return writer.out;
}

// The float overload is what keeps the text short: 0.1f gives "0.1", while widened to double it
// would give 0.10000000149011612.
std::string FloatText(float value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // shorter forms are overlong
    if (lead == 0xed) high = 0x9f;  // beyond are the surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The size test must come first: it keeps at(1) from reading past the end of a cut sequence.
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return length;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    auto byte = static_cast<unsigned char>(c);
    if (size_t length = byte >= 0x80 ? Utf8SequenceLength(bytes.substr(i)) : 0) {
      out.append(bytes.substr(i, length));
      // The loop's own ++i steps over the last byte of the sequence.
      i += length - 1;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
    if (i) out += ' ';
    out += hex;
  }
  return out;
}

std::string TextTable::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The first pass made widths[i] at least this cell's size, so the subtraction cannot wrap.
      // With a width of 5, a 2-byte cell gets 3 + 2 = 5 spaces.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace brivex_cli
