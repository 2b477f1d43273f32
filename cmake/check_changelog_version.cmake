# Run by CPack before it packs: the Debian changelog's newest entry must be this version
# (CMake's project version and the package release), or the packages would carry a
# changelog of another release. scripts/set-version changes both together.
file(STRINGS ${CPACK_BRIVEX_CHANGELOG} top LIMIT_COUNT 1)
string(REGEX MATCH "^[a-z0-9.+-]+ \\(([^)]+)\\)" matched "${top}")
set(expected ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT CMAKE_MATCH_1 STREQUAL expected)
  message(FATAL_ERROR "${CPACK_BRIVEX_CHANGELOG}: the newest entry is '${CMAKE_MATCH_1}', "
                      "the packages are ${expected}; scripts/set-version sets both "
                      "(docs/releasing.md)")
endif()
