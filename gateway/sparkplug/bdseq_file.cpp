/*
 * Keeps the number as one line of decimal text and reads back nothing unless that whole line is a
 * number in range.
 */
#include "bdseq_file.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace brivex_gateway::sparkplug {

std::optional<uint8_t> BdSeqFile::Load() const {
  std::ifstream file(path_);
  if (!file) return std::nullopt;
  std::string text;
  std::getline(file, text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no spaces and takes no sign for an unsigned: "12" gives 12, while "12x",
  // "256" and an empty line give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

bool BdSeqFile::Store(uint8_t value, std::string* error) const {
  const std::string temporary = path_ + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << static_cast<unsigned>(value) << '\n';
    // The stream buffers, so without the flush a full disk could go unnoticed by the check below.
    file.flush();
    if (!file) {
      *error = "cannot write " + temporary;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path_, ec);
  if (ec) {
    *error = "cannot rename " + temporary + " to " + path_ + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace brivex_gateway::sparkplug
