/* Example host: opens a connection to a module, reads a few registers and prints them.
 *
 *   example_host 192.168.16.101
 *
 * Register functions only mark requests; _Brivex_SendData_MAINPORT makes them travel,
 * and the answer arrives in the data callback, on the library's event thread. So the
 * main thread waits for the callback (here with a condition variable and a time-out). */
#define _POSIX_C_SOURCE 200809L /* clock_gettime under strict C11 */

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Brivex_DLLInterface.h"

struct Answer {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int connected; /* last Com_Event state: 1 connected, 0 closed, 2 error */
  int have_registers;
  RegisterImage registers; /* copied in the callback: the library owns its image */
};

static void OnData(void* user, const RegisterImage* registers, ComID id) {
  struct Answer* answer = user;
  (void)id;
  pthread_mutex_lock(&answer->lock);
  answer->registers = *registers;
  answer->have_registers = 1;
  pthread_cond_broadcast(&answer->changed);
  pthread_mutex_unlock(&answer->lock);
}

static void OnEvent(void* user, int32_t state, ComID id) {
  struct Answer* answer = user;
  (void)id;
  pthread_mutex_lock(&answer->lock);
  answer->connected = state;
  pthread_cond_broadcast(&answer->changed);
  pthread_mutex_unlock(&answer->lock);
}

/* Waits until *flag equals value, for at most timeout_s seconds. */
static int WaitFor(struct Answer* answer, const int* flag, int value, int timeout_s) {
  struct timespec deadline;
  int result = 0;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_s;
  pthread_mutex_lock(&answer->lock);
  while (*flag != value && result == 0)
    result = pthread_cond_timedwait(&answer->changed, &answer->lock, &deadline);
  result = *flag == value;
  pthread_mutex_unlock(&answer->lock);
  return result;
}

static void PrintLastError(const char* what) {
  char text[256];
  int32_t length = (int32_t)sizeof text - 1;
  _Brivex_GetLastError(text, &length);
  text[length] = '\0';
  fprintf(stderr, "%s: %s\n", what, text);
}

int main(int argc, char** argv) {
  int32_t address[4];
  if (argc != 2 ||
      sscanf(argv[1], "%d.%d.%d.%d", &address[0], &address[1], &address[2], &address[3]) != 4) {
    fprintf(stderr, "usage: %s a.b.c.d\n", argv[0]);
    return 2;
  }

  static struct Answer answer;
  pthread_mutex_init(&answer.lock, NULL);
  pthread_cond_init(&answer.changed, NULL);
  answer.connected = -1;

  ComID id = NULL;
  if (!_Brivex_OpenConnection_MAINPORT(address, OnData, &answer, OnEvent, &answer, &id)) {
    PrintLastError("open");
    return 1;
  }
  int status = 1;
  if (!WaitFor(&answer, &answer.connected, 1, 5)) {
    fprintf(stderr, "not connected\n");
  } else {
    _Brivex_Read_TYPE(id);
    _Brivex_Read_VERSION(id);
    _Brivex_Read_MODULENAME(id);
    _Brivex_Read_IPADDRESS(id);
    _Brivex_Read_INPUTS(false, id);
    if (!_Brivex_SendData_MAINPORT(id)) {
      PrintLastError("send");
    } else if (!WaitFor(&answer, &answer.have_registers, 1, 5)) {
      fprintf(stderr, "no answer\n");
    } else {
      const RegisterImage* r = &answer.registers;
      int k;
      printf("type %d model %d, firmware %d.%d\n", r->Type, r->Model, r->VersionMajor,
             r->VersionMinor);
      printf("name %.16s\n", (const char*)r->MODULENAME);
      printf("address %d.%d.%d.%d\n", r->IPADDRESS[0], r->IPADDRESS[1], r->IPADDRESS[2],
             r->IPADDRESS[3]);
      printf("inputs ");
      for (k = 0; k < 16; ++k) putchar(r->INPUTS[k] ? '1' : '0');
      putchar('\n');
      status = 0;
    }
  }
  _Brivex_CloseConnection(&id); /* no callback runs once this has returned */
  return status;
}
