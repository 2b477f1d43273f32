// The two library-wide exports, through the shared library: version text, last error
// and the text copy rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Brivex_DLLInterface.h"

namespace {

constexpr char kVersion[] = "Brivex_DLLInterface_v2.00_021111";
constexpr char kNoError[] = "No Error";

using TextExport = void (*)(char*, int32_t*);

// One call of a text export: the length passed in, the length reported back and the number of
// characters written. The last two differ for a negative capacity, which comes back unchanged
// while nothing is copied.
struct CopyCase {
  int32_t capacity;
  int32_t expected_length;
  int32_t expected_copied;
};

// The buffer is filled with a marker first, so that a write past the reported length shows. The
// capacity given must stay within its 128 bytes; the callers here use 120 at most.
std::string Call(TextExport fn, int32_t capacity, int32_t* length_out) {
  char buffer[128];
  std::memset(buffer, '#', sizeof(buffer));
  int32_t length = capacity;
  fn(buffer, &length);
  *length_out = length;
  // Nothing beyond the copied characters may be touched: no terminating zero.
  const int32_t copied = length > 0 ? length : 0;
  for (size_t i = static_cast<size_t>(copied); i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], '#');
  return std::string(buffer, static_cast<size_t>(copied));
}

// For "No Error", 8 characters long, capacity 100 and 8 both give 8, capacity 5 gives "No Er", 0
// gives nothing and -3 stays -3. The table suits texts of 5 to 100 characters.
void CheckCopyRule(TextExport fn, const std::string& text) {
  const auto size = static_cast<int32_t>(text.size());
  const CopyCase cases[] = {
      {100, size, size}, {size, size, size}, {5, 5, 5}, {0, 0, 0}, {-3, -3, 0},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    int32_t length = 0;
    std::string copied = Call(fn, c.capacity, &length);
    EXPECT_EQ(length, c.expected_length);
    EXPECT_EQ(copied, text.substr(0, static_cast<size_t>(c.expected_copied)));
  }
}

std::string LastError() {
  int32_t length = 0;
  return Call(_Brivex_GetLastError, 120, &length);
}

// The last error is shared by the whole library, so this holds only while nothing in the process
// has recorded one. That is why this test and the next stand before those that provoke errors.
TEST(LibraryExports, LastErrorIsNoErrorAtLoadAndReadingDoesNotClearIt) {
  EXPECT_EQ(LastError(), kNoError);
  EXPECT_EQ(LastError(), kNoError);
  CheckCopyRule(_Brivex_GetLastError, kNoError);
}

TEST(LibraryExports, VersionTextFollowsTheCopyRule) {
  CheckCopyRule(_Brivex_VersionDLL, kVersion);
  EXPECT_EQ(LastError(), kNoError);
}

// Reading the last error into a null buffer is itself an error and replaces the text recorded
// before it. The length stays at 100 in both calls.
TEST(LibraryExports, NullBufferIsRecordedAsTheLastError) {
  int32_t length = 100;
  _Brivex_VersionDLL(nullptr, &length);
  EXPECT_EQ(LastError(), "Pointer on buffer to get Version = NULL\t(Brivex_VersionDLL)");
  _Brivex_GetLastError(nullptr, &length);
  EXPECT_EQ(LastError(), "Pointer on buffer to get Last Error = NULL\t(Brivex_GetLastError)");
  EXPECT_EQ(length, 100);
}

TEST(LibraryExports, NullLengthPointerIsRefusedNotDereferenced) {
  char buffer[64];
  _Brivex_VersionDLL(buffer, nullptr);
  EXPECT_EQ(LastError(), "Pointer on length of buffer = NULL\t(Brivex_VersionDLL)");
  _Brivex_GetLastError(buffer, nullptr);
  EXPECT_EQ(LastError(), "Pointer on length of buffer = NULL\t(Brivex_GetLastError)");
}

}  // namespace
