/* Example host that keeps going: polls a module's inputs every 100 ms and, when the link
 * is lost (the module reboots, its cable is pulled), opens it again and polls on.
 *
 *   example_reconnect 192.168.16.101 [REPLIES]
 *
 * It stops after REPLIES replies (default 50). The library reports a lost link through
 * Com_Event: state 0 (closed) or 2 (socket error) after 1 (connected). It refuses to open
 * a connection inside one of its callbacks, so the callback only records the loss and
 * wakes the main thread, which closes the dead handle and opens a new one, waiting longer
 * after each failed try (0.5 s doubling up to 30 s, drawn at random from the upper half
 * so that many hosts do not come back in step). The new handle knows nothing of the old
 * one's polling: it is set up again. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep under strict C11 */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "Brivex_DLLInterface.h"

struct Link {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int state;    /* the current handle's last Com_Event state, -1 before any */
  int lost;     /* the current handle went down after it was connected */
  long replies; /* polling replies, over every handle */
  int inputs;   /* the last reply's inputs, one bit each */
};

static void OnData(void* user, const RegisterImage* registers, ComID id) {
  struct Link* link = user;
  int k, bits = 0;
  (void)id;
  if (!registers->INPUTSReceived) return;
  for (k = 0; k < 16; ++k) bits |= registers->INPUTS[k] ? 1 << k : 0;
  pthread_mutex_lock(&link->lock);
  ++link->replies;
  link->inputs = bits;
  pthread_cond_broadcast(&link->changed);
  pthread_mutex_unlock(&link->lock);
}

static void OnEvent(void* user, int32_t state, ComID id) {
  struct Link* link = user;
  (void)id;
  pthread_mutex_lock(&link->lock);
  if (link->state == 1 && state != 1) link->lost = 1; /* never reopen here: wake main */
  link->state = state;
  pthread_cond_broadcast(&link->changed);
  pthread_mutex_unlock(&link->lock);
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void Sleep(double seconds) {
  struct timespec t;
  t.tv_sec = (time_t)seconds;
  t.tv_nsec = (long)((seconds - (double)t.tv_sec) * 1e9);
  nanosleep(&t, NULL);
}

/* Waits up to 50 ms for a callback. With the lock held. */
static void WaitBriefly(struct Link* link) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 50 * 1000 * 1000;
  if (deadline.tv_nsec >= 1000 * 1000 * 1000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000 * 1000 * 1000;
  }
  pthread_cond_timedwait(&link->changed, &link->lock, &deadline);
}

/* Opens the main port, waits up to 5 s for "connected", and starts polling the inputs. */
static int OpenAndPoll(struct Link* link, int32_t address[4], ComID* id) {
  double give_up = Now() + 5;
  int connected;
  pthread_mutex_lock(&link->lock);
  link->state = -1;
  link->lost = 0;
  pthread_mutex_unlock(&link->lock);
  if (!_Brivex_OpenConnection_MAINPORT(address, OnData, link, OnEvent, link, id)) return 0;
  pthread_mutex_lock(&link->lock);
  while (link->state != 0 && link->state != 1 && link->state != 2 && Now() < give_up)
    WaitBriefly(link);
  connected = link->state == 1;
  pthread_mutex_unlock(&link->lock);
  if (connected && _Brivex_Read_INPUTS(true, *id) && _Brivex_RepetitiveAskSetTime(100, *id) &&
      _Brivex_RepetitiveAskStart(*id))
    return 1;
  _Brivex_CloseConnection(id);
  return 0;
}

int main(int argc, char** argv) {
  static struct Link link;
  int32_t address[4];
  long wanted = argc > 2 ? atol(argv[2]) : 50, printed = 0;
  double give_up;
  ComID id = NULL;
  if (argc < 2 || argc > 3 || wanted < 1 ||
      sscanf(argv[1], "%d.%d.%d.%d", &address[0], &address[1], &address[2], &address[3]) != 4) {
    fprintf(stderr, "usage: %s a.b.c.d [REPLIES]\n", argv[0]);
    return 2;
  }
  pthread_mutex_init(&link.lock, NULL);
  pthread_cond_init(&link.changed, NULL);
  srand((unsigned)time(NULL));
  /* A module never reached is more likely a wrong address than a rebooting one. */
  if (!OpenAndPoll(&link, address, &id)) {
    fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  give_up = Now() + 300; /* an example should end even if the module never comes back */
  while (printed < wanted && Now() < give_up) {
    int lost, inputs;
    long replies;
    pthread_mutex_lock(&link.lock);
    WaitBriefly(&link);
    lost = link.lost;
    replies = link.replies;
    inputs = link.inputs;
    pthread_mutex_unlock(&link.lock);
    if (replies > printed) {
      printed = replies;
      printf("reply %ld inputs 0x%04x\n", replies, (unsigned)inputs);
    }
    if (lost) {
      double since = Now(), delay = 0.5;
      int tries = 0;
      printf("connection lost\n");
      fflush(stdout);
      _Brivex_CloseConnection(&id); /* the dead handle goes: it would only log failures */
      do {
        Sleep(delay / 2 + delay / 2 * rand() / RAND_MAX);
        delay = delay * 2 > 30 ? 30 : delay * 2;
        ++tries;
      } while (!OpenAndPoll(&link, address, &id) && Now() < give_up);
      if (id == NULL) break;
      printf("back after %.1f s and %d tries\n", Now() - since, tries);
    }
    fflush(stdout);
  }
  _Brivex_CloseConnection(&id);
  printf("%ld replies\n", printed);
  return printed >= wanted ? 0 : 1;
}
