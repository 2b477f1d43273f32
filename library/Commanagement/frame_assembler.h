// CFrameAssembler: cuts the main port's byte stream into frames, however the stream was
// cut or merged on the way. It takes the header first, then as many bytes as the header
// announces, and holds the frame until the next one begins. Loop thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Commanagement/wire_format.h"

class CFrameAssembler {
 public:
  static constexpr int kBufferSize = 720;

  // Copies what the header or the frame in progress still lacks, up to `count` bytes of
  // `bytes`; returns the count taken.
  int32_t Take(const uint8_t* bytes, int32_t count) {
    const int32_t take = std::min(expected_, count);
    std::memcpy(buffer_ + fill_, bytes, static_cast<size_t>(take));
    fill_ += take;
    expected_ -= take;
    return take;
  }
  // The header (HeaderDone false) or the whole frame (true) is in.
  bool Complete() const { return expected_ == 0; }
  bool HeaderDone() const { return header_done_; }
  // Bytes taken since the frame in progress began.
  int32_t Fill() const { return fill_; }
  // From the header taken.
  int32_t AskId() const { return wire::Get16(buffer_ + 2); }
  int32_t Payload() const { return wire::Get16(buffer_ + 4); }
  // After the header: the payload and the checksum are awaited next.
  void ExpectPayload(int32_t payload) {
    expected_ = payload + wire::kChecksumSize;
    header_done_ = true;
  }
  // A whole frame is in: its length (header and payload) is kept, and its bytes stay
  // readable until the next Take, while the next frame is awaited.
  void EndFrame() {
    frame_length_ = Payload() + wire::kHeaderSize;
    Reset();
  }
  // Drops whatever part of a frame is in: the next byte starts a header.
  void Reset() {
    fill_ = 0;
    header_done_ = false;
    expected_ = wire::kHeaderSize;
  }

  // The last frame ended: its bytes and its length without the checksum.
  const uint8_t* Frame() const { return buffer_; }
  int32_t FrameLength() const { return frame_length_; }

 private:
  uint8_t buffer_[kBufferSize] = {};
  int32_t frame_length_ = 0;
  int32_t fill_ = 0;
  int32_t expected_ = wire::kHeaderSize;
  bool header_done_ = false;
};
