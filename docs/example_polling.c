/* Polls a module's 16 digital inputs every 50 ms and prints each change; Enter stops it.
 *   example_polling 192.168.16.101 */
#include <stdio.h>

#include "Brivex_DLLInterface.h"

/* On the library's one thread: react quickly, never block; the record is valid only here. */
static void OnData(void* user, const RegisterImage* r, ComID id) {
  int* last = user;
  int bits = 0, k;
  (void)id;
  if (!r->INPUTSReceived) return;
  for (k = 0; k < 16; ++k) bits |= r->INPUTS[k] ? 1 << k : 0;
  if (bits != *last) printf("inputs %04x\n", (unsigned)bits);
  *last = bits;
  fflush(stdout);
}

static void OnEvent(void* user, int32_t state, ComID id) {
  (void)user, (void)id;
  printf("state %d\n", state); /* 1 connected, 0 closed, 2 link error */
  fflush(stdout);
}

int main(int argc, char** argv) {
  int32_t a[4];
  int last = -1;
  ComID id = NULL;
  if (argc != 2 || sscanf(argv[1], "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]) != 4) return 2;
  if (!_Brivex_OpenConnection_MAINPORT(a, OnData, &last, OnEvent, NULL, &id)) {
    char why[256];
    int32_t n = (int32_t)sizeof why;
    _Brivex_GetLastError(why, &n);
    fprintf(stderr, "open: %.*s\n", (int)n, why);
    return 1;
  }
  _Brivex_Read_INPUTS(true, id);        /* true: mark the inputs for polling */
  _Brivex_RepetitiveAskSetTime(50, id); /* the period, in ms */
  _Brivex_RepetitiveAskStart(id);       /* replies come to OnData */
  getchar();
  _Brivex_CloseConnection(&id); /* no callback runs once this returns */
  return 0;
}
