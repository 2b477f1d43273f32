/* Where the DLL delivers callbacks, seen by a Windows host:
 *
 *   gui_host IP
 *
 * 1. The main thread owns a window and pumps its messages, as a user-interface thread
 *    does: a connection it opens gets every callback on this very thread.
 * 2. A worker thread without any window opens a connection and waits on an event: its
 *    callbacks come on another thread (the library's), never on the worker.
 * Prints one line per part; exit status 0 when both hold. Every wait is bounded. */
#include <stdio.h>
#include <windows.h>

#include "Brivex_DLLInterface.h"

enum { kPatienceMs = 10000 };

struct Seen {
  HANDLE answered;  /* set by the data callback */
  DWORD threads[8]; /* the thread of each callback, in order */
  LONG calls;
  LONG closing; /* the close's own Com_Event runs on the closing thread: not counted */
};

static void Note(struct Seen* seen) {
  LONG index;
  if (InterlockedCompareExchange(&seen->closing, 0, 0) != 0) return;
  index = InterlockedIncrement(&seen->calls) - 1;
  if (index < 8) seen->threads[index] = GetCurrentThreadId();
}

static void OnData(void* user, const RegisterImage* registers, ComID id) {
  (void)registers;
  (void)id;
  Note(user);
  SetEvent(((struct Seen*)user)->answered);
}

static void OnEvent(void* user, int32_t state, ComID id) {
  struct Seen* seen = user;
  (void)id;
  Note(seen);
  if (state == 1) {
    /* Connected: ask for the module's name; the answer ends the part. */
    _Brivex_Read_MODULENAME(id);
    _Brivex_SendData_MAINPORT(id);
  }
}

/* Opens, then waits for the answer; pump: whether this thread pumps messages meanwhile. */
static int Exchange(int32_t* ip, struct Seen* seen, int pump) {
  ComID id = NULL;
  DWORD start = GetTickCount();
  int answered = 0;
  seen->answered = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (!_Brivex_OpenConnection_MAINPORT(ip, OnData, seen, OnEvent, seen, &id)) return 0;
  while (!answered && GetTickCount() - start < kPatienceMs) {
    if (!pump) {
      answered = WaitForSingleObject(seen->answered, kPatienceMs) == WAIT_OBJECT_0;
      break;
    }
    if (MsgWaitForMultipleObjects(1, &seen->answered, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) {
      answered = 1;
    } else {
      MSG message;
      while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
  }
  InterlockedExchange(&seen->closing, 1);
  _Brivex_CloseConnection(&id);
  CloseHandle(seen->answered);
  return answered;
}

static int32_t g_ip[4];
static struct Seen g_worker_seen;
static int g_worker_answered;

static DWORD WINAPI Worker(void* unused) {
  (void)unused;
  g_worker_answered = Exchange(g_ip, &g_worker_seen, 0);
  return 0;
}

int main(int argc, char** argv) {
  static struct Seen seen;
  const DWORD self = GetCurrentThreadId();
  int failed = 0;
  LONG i;
  HWND window;
  HANDLE worker;
  DWORD worker_id = 0;
  if (argc != 2 || sscanf(argv[1], "%d.%d.%d.%d", &g_ip[0], &g_ip[1], &g_ip[2], &g_ip[3]) != 4) {
    fprintf(stderr, "usage: gui_host a.b.c.d\n");
    return 2;
  }

  window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
  if (window == NULL || !Exchange(g_ip, &seen, 1)) {
    printf("window thread: no answer\n");
    failed = 1;
  } else {
    int elsewhere = 0;
    for (i = 0; i < seen.calls && i < 8; ++i) elsewhere += seen.threads[i] != self;
    printf("window thread: %ld callbacks, %d on another thread\n", seen.calls, elsewhere);
    failed |= elsewhere != 0;
  }

  worker = CreateThread(NULL, 0, Worker, NULL, 0, &worker_id);
  if (worker == NULL || WaitForSingleObject(worker, 2 * kPatienceMs) != WAIT_OBJECT_0 ||
      !g_worker_answered) {
    printf("worker thread: no answer\n");
    failed = 1;
  } else {
    int on_worker = 0;
    int on_main = 0;
    for (i = 0; i < g_worker_seen.calls && i < 8; ++i) {
      on_worker += g_worker_seen.threads[i] == worker_id;
      on_main += g_worker_seen.threads[i] == self;
    }
    printf("worker thread: %ld callbacks, %d on the worker, %d on the window thread\n",
           g_worker_seen.calls, on_worker, on_main);
    failed |= on_worker != 0 || on_main != 0;
  }
  if (window != NULL) DestroyWindow(window);
  return failed;
}
