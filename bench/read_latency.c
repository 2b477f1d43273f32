/* One-register read latency of a C host, for bench/python_read_latency.py: the same
 * request as brivex's Module.read("TCPTIMEOUT"), timed from the mark to the moment the
 * waiting thread has the value. Reads "N" lines on standard input and answers each with
 * N latencies in nanoseconds, one line, so that the caller can interleave blocks. */
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Brivex_DLLInterface.h"

/* Times single register reads over one connection that stays open for the whole run. The library
   delivers data and state changes through callbacks, which write into the shared Host under its
   mutex and wake the waiting main thread. The connection must report state 1 before the first
   read. ReadOnce then clears the answer flag, sends a request and sleeps until OnData sets the
   flag again. */
typedef struct Host {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int32_t state;
  bool answered;
  int32_t value;
} Host;

static void OnData(void* user, const RegisterImage* registers, ComID id) {
  (void)id;
  Host* host = user;
  pthread_mutex_lock(&host->lock);
  /* Data without this register leaves the flag alone, so it can't end a wait early. */
  if (registers->TCPTIMEOUTReceived) {
    host->value = registers->TCPTIMEOUT;
    host->answered = true;
    pthread_cond_broadcast(&host->changed);
  }
  pthread_mutex_unlock(&host->lock);
}

static void OnEvent(void* user, int32_t state, ComID id) {
  (void)id;
  Host* host = user;
  pthread_mutex_lock(&host->lock);
  host->state = state;
  pthread_cond_broadcast(&host->changed);
  pthread_mutex_unlock(&host->lock);
}

static int64_t Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* An absolute time on the real-time clock, which pthread_cond_timedwait uses by default. The carry
   keeps tv_nsec below one second: 0.9 s plus 300 ms becomes 1 s and 200000000 ns. */
static struct timespec Deadline(int ms) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

/* One read; the latency in nanoseconds, or -1. */
static int64_t ReadOnce(Host* host, ComID id) {
  int64_t start = Now();
  pthread_mutex_lock(&host->lock);
  /* Cleared before the request goes out, as the answer may arrive before this thread starts to
     wait. */
  host->answered = false;
  pthread_mutex_unlock(&host->lock);
  if (!_Brivex_Read_TCPTIMEOUT(id) || !_Brivex_SendData_MAINPORT(id)) return -1;
  struct timespec deadline = Deadline(3000);
  pthread_mutex_lock(&host->lock);
  int waited = 0;
  /* OnEvent signals the same condition and wake-ups can be spurious, so the flag decides; a
     non-zero result, such as a timeout, ends the wait. */
  while (!host->answered && waited == 0)
    waited = pthread_cond_timedwait(&host->changed, &host->lock, &deadline);
  bool ok = host->answered;
  pthread_mutex_unlock(&host->lock);
  return ok ? Now() - start : -1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: brivex_read_latency ADDRESS\n");
    return 2;
  }
  int32_t address[4];
  if (sscanf(argv[1], "%d.%d.%d.%d", &address[0], &address[1], &address[2], &address[3]) != 4) {
    fprintf(stderr, "brivex_read_latency: bad address %s\n", argv[1]);
    return 2;
  }
  /* State starts at -1, so the wait below can't pass before OnEvent has reported 1. */
  static Host host = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, false, 0};
  ComID id = NULL;
  if (!_Brivex_OpenConnection_MAINPORT(address, OnData, &host, OnEvent, &host, &id)) {
    fprintf(stderr, "brivex_read_latency: open failed\n");
    return 1;
  }
  struct timespec deadline = Deadline(5000);
  pthread_mutex_lock(&host.lock);
  int waited = 0;
  while (host.state != 1 && waited == 0)
    waited = pthread_cond_timedwait(&host.changed, &host.lock, &deadline);
  bool connected = host.state == 1;
  pthread_mutex_unlock(&host.lock);
  if (!connected) {
    fprintf(stderr, "brivex_read_latency: no connection\n");
    _Brivex_CloseConnection(&id);
    return 1;
  }
  int status = 0;
  char line[64];
  while (status == 0 && fgets(line, sizeof line, stdin) != NULL) {
    long count = strtol(line, NULL, 10);
    /* A count above 1000000, or text that is no number, gives an empty line. */
    for (long i = 0; i < count && count <= 1000000; ++i) {
      int64_t latency = ReadOnce(&host, id);
      if (latency < 0) {
        status = 1;
        break;
      }
      printf("%s%lld", i ? " " : "", (long long)latency);
    }
    printf("\n");
    /* The caller waits for this line, and output to a pipe would otherwise stay in the buffer. */
    fflush(stdout);
  }
  _Brivex_CloseConnection(&id);
  return status;
}
