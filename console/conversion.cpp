/*
 * Parses a signed decimal integer digit by digit and throws, quoting the whole text, at the first
 * thing that does not fit.
 */
#include "conversion.h"

#include <limits>

ConversionError::ConversionError(const QString& text)
    : std::runtime_error(
          QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString()) {}

int32_t StrToInt(const QString& text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Catches both the empty text and a lone sign.
  if (i == text.size()) throw ConversionError(text);
  // 64 bits wide, so the range check after each digit comes before any overflow.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') throw ConversionError(text);
    value = value * 10 + (c - u'0');
    // One past the positive limit is still valid when negative.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) throw ConversionError(text);
  }
  if (negative) value = -value;
  // 2147483648 passes the loop but is refused here; with a minus sign it fits.
  if (value > std::numeric_limits<int32_t>::max()) throw ConversionError(text);
  return static_cast<int32_t>(value);
}
