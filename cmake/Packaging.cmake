# Debian packages by CPack, split the way Debian splits a library:
#   libbrivex-dllinterface2     component lib      the shared library (SONAME .so.2)
#   libbrivex-dllinterface-dev  component dev      header, .so link, pkg-config, CMake package, man3,
#                                                  libbrivex_reconnect.a and its header, the
#                                                  example hosts of docs/
#   brivex-tools                component tools    brivex, brivex-sim, their man pages
#   brivex-console              component console  Test_Brivex_DLL (when Qt 6 is there)
#   python3-brivex              component python   the Python package brivex (python/)
#   brivex-gateway              component gateway  brivex-gateway, its unit, conffile and man pages
#                                                  (when the program is built: gateway/)
# scripts/package configures a tree for /usr and runs cpack in it; a tree configured for
# another prefix cannot make packages (its paths would be wrong in the .pc and CMake files).
set(BRIVEX_DEB_RELEASE 1)
set(BRIVEX_DEB_MAINTAINER "Quelcor Brivex developers <brivex@quelcor.invalid>")
# The library package's name follows the SONAME, as Debian names library packages.
set(BRIVEX_LIB_PACKAGE libbrivex-dllinterface${PROJECT_VERSION_MAJOR})

set(BRIVEX_DEV_PACKAGE libbrivex-dllinterface-dev)

set(BRIVEX_PACKAGES lib ${BRIVEX_LIB_PACKAGE} dev ${BRIVEX_DEV_PACKAGE} tools brivex-tools
                    python python3-brivex)
if(TARGET Test_Brivex_DLL)
  list(APPEND BRIVEX_PACKAGES console brivex-console)
endif()
if(TARGET brivex-gateway)
  list(APPEND BRIVEX_PACKAGES gateway brivex-gateway)
endif()

# Every package carries the copyright file and the Debian changelog (compressed the way
# Debian wants: gzip -9n, no name or time inside).
set(BRIVEX_DEB_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
find_program(BRIVEX_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${BRIVEX_DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND ${BRIVEX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${BRIVEX_DEB_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${BRIVEX_DEB_CHANGELOG})
set(CPACK_BRIVEX_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/check_changelog_version.cmake)

set(components)
while(BRIVEX_PACKAGES)
  list(POP_FRONT BRIVEX_PACKAGES component package)
  list(APPEND components ${component})
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${package})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${BRIVEX_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # Warnings lintian keeps giving that are deliberate; each override says why.
  set(overrides ${PROJECT_SOURCE_DIR}/packaging/debian/lintian/${package})
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      COMPONENT ${component})
  endif()
endwhile()

# The example hosts go with the development files, where Debian keeps a package's examples
# (the install test builds and runs them from there).
install(FILES ${PROJECT_SOURCE_DIR}/docs/example_host.c ${PROJECT_SOURCE_DIR}/docs/example_polling.c
              ${PROJECT_SOURCE_DIR}/docs/example_reconnect.c
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${BRIVEX_DEV_PACKAGE}/examples COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brivex-dllinterface)
set(CPACK_PACKAGE_VENDOR Quelcor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRIVEX_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Each package's description starts with its own synopsis line; CPack would put a common
# summary in front of it unless the summary is its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRIVEX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRIVEX_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends from dpkg-shlibdeps. Our own library is found in the build tree, where it has
# no shlibs entry: the packages that link it depend on it as components of this set,
# which CPack writes as "libbrivex-dllinterface2 (= version)".
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/library)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_COMPONENT_CONSOLE_DEPENDS lib)
set(CPACK_COMPONENT_GATEWAY_DEPENDS lib)
# The shlibs file of the library package (programs built against 2.0.0 need at least
# 2.0.0), and the ldconfig trigger that Debian uses instead of maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/lib/triggers "activate-noawait ldconfig\n")
# Maintainer scripts only remove what the installed files make at run time (root's log,
# Python's bytecode): packaging/debian/maintscripts/<package>/.
set(BRIVEX_MAINTSCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/maintscripts)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/lib/triggers
                                           ${BRIVEX_MAINTSCRIPTS}/${BRIVEX_LIB_PACKAGE}/postrm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${BRIVEX_MAINTSCRIPTS}/python3-brivex/prerm)
# The gateway: its configuration is a conffile (an administrator's edits survive
# upgrades), and its unit is enabled and started the way debhelper's scripts do it.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/gateway/conffiles "/etc/brivex/gateway.toml\n")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/gateway/conffiles
    ${BRIVEX_MAINTSCRIPTS}/brivex-gateway/postinst ${BRIVEX_MAINTSCRIPTS}/brivex-gateway/prerm
    ${BRIVEX_MAINTSCRIPTS}/brivex-gateway/postrm)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "device-access library for Brivex Ethernet I/O modules
Brivex_DLLInterface gives a host program a flat C interface to Brivex
Ethernet I/O modules: discovery and address change over UDP, register reads
and writes, module commands, repetitive polling, the RS-232 bridge and I2C
transactions, with answers delivered through callbacks.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "device-access library for Brivex I/O modules - development files
Brivex_DLLInterface gives a host program a flat C interface to Brivex
Ethernet I/O modules.
.
This package contains the header, the pkg-config file, the CMake package
(find_package(Brivex_DLLInterface)), a manual page for every function,
example hosts in C, and brivex_reconnect: a static C++ library that keeps
one module's connection across lost links (CMake target
Brivex::brivex_reconnect).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool and simulator for Brivex I/O modules
brivex scans for Brivex Ethernet I/O modules, reads and writes their
registers, polls them, passes bytes over their RS-232 bridge, runs I2C
transactions and shows the library's error log.
.
brivex-sim simulates one or more modules on local addresses, with fault
settings for tests, so that programs can run without hardware.")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION "test console for Brivex I/O modules
Test_Brivex_DLL is a one-window Qt program that drives the Brivex_DLLInterface
library by hand: connections, register reads and writes, polling, the
RS-232 echo, the network scan and the address change.")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "MQTT gateway for Brivex I/O modules
brivex-gateway polls the Brivex Ethernet I/O modules of a plant cell and
publishes their digital and analog inputs and their outputs on an MQTT
broker, and switches outputs on commands received from it. It runs as a
systemd service, configured by /etc/brivex/gateway.toml.")

# The Python package: pure Python, so one package for every architecture. It depends on
# the library with ">=" rather than on this exact build, which an architecture-independent
# package must not do (a rebuild of the library alone would make it uninstallable).
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${BRIVEX_LIB_PACKAGE} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package for Brivex I/O modules
The brivex package drives Brivex Ethernet I/O modules from Python through
the Brivex_DLLInterface library: scan, register reads and writes, commands,
polling as an iterator, I2C, the RS-232 bridge, and asyncio.")

include(CPack)
