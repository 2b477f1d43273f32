# The Windows form of the shared library: Brivex_DLLInterface.dll (no "lib" prefix), its
# import library, exactly the _Brivex_ functions of the public header as exports (a .def
# written from the header at build time), and a version resource.
set(BRIVEX_PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/include/Brivex_DLLInterface.h)
set(BRIVEX_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/Brivex_DLLInterface.def)
add_custom_command(OUTPUT ${BRIVEX_DEF_FILE}
  COMMAND ${CMAKE_COMMAND} -DHEADER=${BRIVEX_PUBLIC_HEADER} -DOUTPUT=${BRIVEX_DEF_FILE}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/write_def.cmake
  DEPENDS ${BRIVEX_PUBLIC_HEADER} ${CMAKE_CURRENT_SOURCE_DIR}/windows/write_def.cmake
  COMMENT "Export list of the DLL from the public header" VERBATIM)

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/version.rc.in
  ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)
target_sources(Brivex_DLLInterface PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/version.rc ${BRIVEX_DEF_FILE})
set_target_properties(Brivex_DLLInterface PROPERTIES
  PREFIX ""
  IMPORT_PREFIX ""
  IMPORT_SUFFIX ".lib"
  LINKER_LANGUAGE CXX)
target_link_options(Brivex_DLLInterface PRIVATE -Wl,--no-undefined)
