# cmake -DBUILD_DIR=<Windows build tree> -DSOURCE_DIR=<tree> -DTOOLCHAIN=<toolchain file>
#       -DOBJDUMP=<objdump> -DWORK=<scratch dir> -P windows_install_test.cmake
# Installs the Windows build into a scratch prefix, checks that the DLL, its import
# library, the header and the CMake package are there, then builds a host against the
# installed package only (find_package, as the README shows) and checks that the
# program it gives loads the DLL by its name.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file bin/Brivex_DLLInterface.dll lib/Brivex_DLLInterface.lib
             include/Brivex_DLLInterface.h
             lib/cmake/Brivex_DLLInterface/Brivex_DLLInterfaceConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK}/consumer -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_PREFIX_PATH=${prefix}
          -DEXAMPLE_HOST=${SOURCE_DIR}/docs/example_host.c
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer does not configure against the installed package")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE result
  OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer does not build against the installed package")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${WORK}/consumer/host_cmake.exe OUTPUT_VARIABLE dump)
if(NOT dump MATCHES "DLL Name: Brivex_DLLInterface.dll")
  message(FATAL_ERROR "host_cmake.exe does not load Brivex_DLLInterface.dll")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "installed tree complete; a host builds against it")
