// The last birth/death sequence number the node gave a broker session, kept in a small
// file so that a restarted gateway goes on from it: a host pairs an NDEATH with its NBIRTH
// by this number, and a restart that reused one would let a stale will kill a new birth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brivex_gateway::sparkplug {

class BdSeqFile {
 public:
  explicit BdSeqFile(std::string path) : path_(std::move(path)) {}
  // The number stored, or nullopt when there is no file or it does not hold one (0..255).
  std::optional<uint8_t> Load() const;
  // Replaces the file as a whole (a new file renamed over it): a crash leaves the old
  // number or the new, never a torn one. False with the reason when it could not.
  bool Store(uint8_t value, std::string* error) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace brivex_gateway::sparkplug
