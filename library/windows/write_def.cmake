# cmake -DHEADER=<public header> -DOUTPUT=<.def> -P write_def.cmake
# Writes the module-definition file of the DLL: every function the header declares with
# BRIVEX_API, and nothing else, so the header stays the one list of exports.
file(STRINGS ${HEADER} declarations REGEX "^BRIVEX_API ")
set(names)
foreach(line ${declarations})
  if(line MATCHES "[ *](_Brivex_[A-Za-z0-9_]+)\\(")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no BRIVEX_API function found in ${HEADER}")
endif()
list(SORT names)
set(content "LIBRARY Brivex_DLLInterface.dll\nEXPORTS\n")
foreach(name ${names})
  string(APPEND content "  ${name}\n")
endforeach()
# Written only when it changes, so that an unchanged header relinks nothing.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${content}" @ONLY)
