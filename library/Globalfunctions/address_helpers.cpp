#include "Globalfunctions/address_helpers.h"

#include <charconv>

std::string IPAddressToText(const int32_t* address) {
  if (address == nullptr) return "0";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(address[i]);
  }
  return text;
}

namespace {

// An empty piece is -1; a piece that is not a decimal number (never produced by the
// socket layer) reads as far as its digits go, and as 0 without any.
int32_t PieceValue(std::string_view piece) {
  if (piece.empty()) return -1;
  int32_t value = 0;
  std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return value;
}

}  // namespace

void IPTextToAddress(const std::string& text, int32_t* address) {
  if (address == nullptr) return;
  std::string_view rest = text;
  for (int part = 0; part < 3; ++part) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return;  // this part and the ones after stay as they are
    address[part] = PieceValue(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  address[3] = PieceValue(rest);
}

bool AddressValuesValid(const int32_t* values, int count) {
  if (values == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    if (values[i] < 0 || values[i] > 255) return false;
  }
  return true;
}
