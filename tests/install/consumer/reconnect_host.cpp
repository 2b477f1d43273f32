// A C++ host of the installed brivex_reconnect: polls one module's inputs through a
// reconnecting session and prints how many replies came.
//   reconnect_host ADDRESS
#include <cstdio>
#include <string>

#include "reconnecting_session.h"

int main(int argc, char** argv) {
  brivex_reconnect::Options options;
  if (argc != 2 || std::sscanf(argv[1], "%d.%d.%d.%d", &options.address[0], &options.address[1],
                               &options.address[2], &options.address[3]) != 4) {
    std::fprintf(stderr, "usage: %s a.b.c.d\n", argv[0]);
    return 2;
  }
  options.address_text = argv[1];
  brivex_reconnect::ReconnectingSession session(options);
  session.SetPolling([](ComID id) { return _Brivex_Read_INPUTS(true, id); }, 50);
  std::string error;
  if (!session.Open(&error)) {
    std::fprintf(stderr, "open: %s\n", error.c_str());
    return 1;
  }
  int replies = 0;
  brivex_reconnect::Reply reply;
  brivex_reconnect::Transition transition;
  // Each wait is bounded; so is the number of waits.
  for (int waits = 0; waits < 100 && replies < 5; ++waits) {
    const auto outcome = session.Next(
        5000, [] { return false; }, &reply, &transition);
    if (outcome == brivex_reconnect::ReconnectingSession::Wait::Reply && reply.image.INPUTSReceived)
      ++replies;
    else if (outcome != brivex_reconnect::ReconnectingSession::Wait::Reply &&
             outcome != brivex_reconnect::ReconnectingSession::Wait::Transition)
      break;
  }
  session.Close();
  std::printf("%d replies\n", replies);
  return replies == 5 ? 0 : 1;
}
