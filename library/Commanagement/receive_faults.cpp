/*
 * Counts faults in received frames and writes them to the error log, thinning out repeats. Damaged
 * and overlong frames each raise a total of their own and one shared run, damaged_in_a_row_; late
 * answers raise neither. Each kind has its own repeat log, so one kind's burst does not silence
 * another.
 */
#include "Commanagement/receive_faults.h"

#include "Globalfunctions/error_log.h"

// Counting comes before the log's decision, so a fault that gets no entry still counts.
void CReceiveFaults::Damaged(const std::string& address) {
  ++checksum_errors_;
  ++damaged_in_a_row_;
  const int32_t errors = checksum_errors_;
  int64_t unlogged = 0;
  switch (checksum_log_.Next(&unlogged)) {
    case CRepeatedFault::Entry::OneByOne:
      WriteErrorLog("ChecksumError occurs. Nb of ChecksumError = " + std::to_string(errors) +
                        "\t(ReceivedRawData)",
                    address);
      break;
    case CRepeatedFault::Entry::Summary:
      WriteErrorLog("ChecksumError occurs. " + std::to_string(unlogged) +
                        " further checksum errors since the last entry. Nb of ChecksumError = " +
                        std::to_string(errors) + "\t(ReceivedRawData)",
                    address);
      break;
    case CRepeatedFault::Entry::None:
      break;
  }
}

void CReceiveFaults::Resynchronised(int32_t payload, int32_t dropped, const std::string& address) {
  ++resynchronisations_;
  int64_t unlogged = 0;
  switch (resync_log_.Next(&unlogged)) {
    case CRepeatedFault::Entry::OneByOne:
      WriteErrorLog(
          "Received frame too long, dropped. Payload length = " + std::to_string(payload) + ", " +
              std::to_string(dropped) + " bytes dropped to find the next frame\t(ReceivedRawData)",
          address);
      break;
    // Only the payload length describes the present frame; its dropped bytes are left out.
    case CRepeatedFault::Entry::Summary:
      WriteErrorLog("Received frame too long, dropped. Payload length = " +
                        std::to_string(payload) + ", " + std::to_string(unlogged) +
                        " further frames too long since the last entry\t(ReceivedRawData)",
                    address);
      break;
    case CRepeatedFault::Entry::None:
      break;
  }
  // One checksum error and then one overlong frame add two to the run.
  ++damaged_in_a_row_;
}

// The text never varies, so Report can decide and write in one call.
void CReceiveFaults::ReportLate(const std::string& address) {
  late_log_.Report("Late answer dropped: its request was given up\t(ReceivedRawData)", address);
}
