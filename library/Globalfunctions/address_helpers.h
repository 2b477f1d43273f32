// Dotted address texts and the range rule for address values.
#pragma once

#include <cstdint>
#include <string>

// Four integers to "a.b.c.d", signed decimal, values written unchanged.
std::string IPAddressToText(const int32_t* address);
// "a.b.c.d" to four integers; an empty piece gives -1, a missing piece is left as is.
void IPTextToAddress(const std::string& text, int32_t* address);
// True when every one of the `count` values lies in 0..255.
bool AddressValuesValid(const int32_t* values, int count);
