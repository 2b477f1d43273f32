/* A Windows host for the namespace lab: scans, changes a module's address and reads a
 * module over its main port, each through the DLL's exports only.
 *
 *   lab_host scan COUNT            prints one line per module found; fails unless COUNT
 *   lab_host change MAC IP MASK    MAC as six hex bytes joined by ':'
 *   lab_host read IP               opens the main port, prints the module's name and address
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "Brivex_DLLInterface.h"

static void PrintLastError(const char* what) {
  char text[512];
  int32_t length = (int32_t)sizeof text - 1;
  _Brivex_GetLastError(text, &length);
  text[length] = '\0';
  printf("%s: %s\n", what, text);
}

static int ParseAddress(const char* text, int32_t* out) {
  return sscanf(text, "%d.%d.%d.%d", &out[0], &out[1], &out[2], &out[3]) == 4;
}

static int Scan(int expected) {
  ModuleDescription table[16];
  const int32_t found = _Brivex_ScanNetwork(table, 16);
  int32_t i;
  for (i = 0; i < found && i < 16; ++i) {
    const ModuleDescription* m = &table[i];
    printf("found %d.%d.%d.%d mac %02X name %.16s\n", m->SenderAddress[0], m->SenderAddress[1],
           m->SenderAddress[2], m->SenderAddress[3], (unsigned)m->EthernetMac[5], m->ModuleName);
  }
  if (found != expected) PrintLastError("scan");
  return found == expected ? 0 : 1;
}

static int Change(const char* mac_text, const char* ip_text, const char* mask_text) {
  unsigned bytes[6];
  int32_t mac[6];
  int32_t ip[4];
  int32_t mask[4];
  int k;
  if (sscanf(mac_text, "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
             &bytes[5]) != 6 ||
      !ParseAddress(ip_text, ip) || !ParseAddress(mask_text, mask)) {
    fprintf(stderr, "bad arguments\n");
    return 2;
  }
  for (k = 0; k < 6; ++k) mac[k] = (int32_t)bytes[k];
  if (!_Brivex_ChangeIPAddress(mac, ip, mask)) {
    PrintLastError("change");
    return 1;
  }
  printf("changed\n");
  return 0;
}

/* The console host has no window: its callbacks come on the library's loop thread, and
 * the main thread waits for them on events. */
struct Answer {
  HANDLE connected;
  HANDLE registers_in;
  RegisterImage registers;
};

static void OnData(void* user, const RegisterImage* registers, ComID id) {
  struct Answer* answer = user;
  (void)id;
  answer->registers = *registers;
  SetEvent(answer->registers_in);
}

static void OnEvent(void* user, int32_t state, ComID id) {
  struct Answer* answer = user;
  (void)id;
  if (state == 1) SetEvent(answer->connected);
}

static int Read(const char* ip_text) {
  static struct Answer answer;
  int32_t ip[4];
  ComID id = NULL;
  int status = 1;
  if (!ParseAddress(ip_text, ip)) return 2;
  answer.connected = CreateEventW(NULL, TRUE, FALSE, NULL);
  answer.registers_in = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (!_Brivex_OpenConnection_MAINPORT(ip, OnData, &answer, OnEvent, &answer, &id)) {
    PrintLastError("open");
    return 1;
  }
  if (WaitForSingleObject(answer.connected, 5000) != WAIT_OBJECT_0) {
    printf("not connected\n");
  } else {
    _Brivex_Read_MODULENAME(id);
    _Brivex_Read_IPADDRESS(id);
    if (!_Brivex_SendData_MAINPORT(id)) {
      PrintLastError("send");
    } else if (WaitForSingleObject(answer.registers_in, 5000) != WAIT_OBJECT_0) {
      printf("no answer\n");
    } else {
      const RegisterImage* r = &answer.registers;
      printf("name %.16s address %d.%d.%d.%d\n", (const char*)r->MODULENAME, r->IPADDRESS[0],
             r->IPADDRESS[1], r->IPADDRESS[2], r->IPADDRESS[3]);
      status = 0;
    }
  }
  _Brivex_CloseConnection(&id);
  return status;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "scan") == 0) return Scan(atoi(argv[2]));
  if (argc == 5 && strcmp(argv[1], "change") == 0) return Change(argv[2], argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "read") == 0) return Read(argv[2]);
  fprintf(stderr, "usage: lab_host scan COUNT | change MAC IP MASK | read IP\n");
  return 2;
}
