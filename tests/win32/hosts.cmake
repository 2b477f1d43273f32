# Windows host programs built against the DLL and run under Wine against the Linux
# simulated module: the documentation's example host on loopback, and the namespace lab.
# The simulator is a Linux program, so it is built here with the host's compiler, from
# this same tree, as an external project.
include(ExternalProject)
set(BRIVEX_HOST_SIM_DIR ${CMAKE_BINARY_DIR}/host-simulator)
ExternalProject_Add(host_simulator
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${BRIVEX_HOST_SIM_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVEX_BUILD_TESTS=OFF -DBRIVEX_BUILD_CONSOLE=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target brivex-sim
  INSTALL_COMMAND ""
  BUILD_ALWAYS TRUE
  EXCLUDE_FROM_ALL FALSE)
set(BRIVEX_HOST_SIM ${BRIVEX_HOST_SIM_DIR}/simulator/brivex-sim)

# The programs find the DLL beside them, in the build's one output directory.
function(brivex_windows_host target)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_link_libraries(${target} PRIVATE Brivex_DLLInterface Threads::Threads)
  # The C subset of the project's warnings.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Werror)
  add_dependencies(${target} host_simulator)
endfunction()

brivex_windows_host(win32_example_host ${PROJECT_SOURCE_DIR}/docs/example_host.c)
brivex_windows_host(win32_gui_host gui_host.c)
add_test(NAME win32_example_host
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run_example_host.sh ${BRIVEX_HOST_SIM}
          ${PROJECT_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:win32_example_host>
          $<TARGET_FILE:win32_gui_host>)
set_tests_properties(win32_example_host PROPERTIES TIMEOUT 180 ${BRIVEX_TEST_FIXTURES})

brivex_windows_host(win32_lab_host lab_host.c)
add_test(NAME win32_network_lab
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/run_windows_lab.sh $<TARGET_FILE:win32_lab_host>
          ${BRIVEX_HOST_SIM} ${PROJECT_SOURCE_DIR}/scripts/wine-run)
# TIMEOUT exceeds the script's LAB_SECONDS (200) and its cleanup with margin.
set_tests_properties(win32_network_lab PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 260 RUN_SERIAL TRUE)
