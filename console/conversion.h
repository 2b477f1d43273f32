// Text-to-number conversion with the application's error convention: a text that is
// not a decimal integer raises ConversionError, whose text the error box shows.
#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>

class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const QString& text);
};

// Optional sign and decimal digits within the signed 32-bit range; nothing else.
int32_t StrToInt(const QString& text);
