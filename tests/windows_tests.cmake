# The Windows build's tests beside those of the Windows platform layer (tests/win32):
# the suites of the tree that do not depend on Linux, run under Wine, and what the
# Windows backends' own tests need.

# The second process of the log lock test, found beside the test program.
add_executable(log_lock_probe win32/log_lock_probe.cpp)
target_link_libraries(log_lock_probe PRIVATE brivex_core)
brivex_warnings(log_lock_probe)
add_dependencies(win32_log_file_test log_lock_probe)

# The UDP client's tests, shared with Linux; the other end is a Winsock peer.
brivex_add_test(win32_udp_socket_test
  SOURCES platform/udp_socket_test.cpp support/loopback_udp_peer_win32.cpp
  LIBS brivex_core)

# The timer contract under load from host threads and the loop, shared with Linux.
brivex_add_test(win32_timer_stress_test SOURCES platform/timer_stress_test.cpp LIBS brivex_core)

# Wire format, register table, request building and the receive path: the engine's own
# code, whatever the system.
brivex_add_test(win32_wire_format_test
  SOURCES Commanagement/wire_format_test.cpp Commanagement/register_table_test.cpp
          Globalfunctions/address_helpers_test.cpp
  LIBS brivex_core)
brivex_add_test(win32_engine_test
  SOURCES Commanagement/request_builder_test.cpp Commanagement/receive_path_test.cpp
          Commanagement/exchange_test.cpp
  LIBS brivex_core)

# The handle count's wrap, which a 32-bit build's 32 bits reach for real.
brivex_add_test(win32_connection_registry_test
  SOURCES Dll_interface/connection_registry_test.cpp LIBS brivex_core)

# The exports through the DLL's import library, from C++ and from C (found beside the
# programs, in the one output directory).
brivex_add_test(win32_library_exports_test
  SOURCES Dll_interface/library_exports_test.cpp LIBS Brivex_DLLInterface)
add_test(NAME ExportsCHost COMMAND win32_c_host)
set_tests_properties(ExportsCHost PROPERTIES ${BRIVEX_TEST_FIXTURES})
