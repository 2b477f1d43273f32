# cmake -DSOURCE=dir -DDEST=dir -DGZIP=path -P compress_man3.cmake
# Compresses doxygen's section-3 pages. A page that only points at another (".so
# man3/x.3") becomes a symbolic link to it, the form Debian expects for such pages;
# only the names of the header's own (functions and types) get one: the field names of
# the records (Type, INPUTS, ...) would only crowd the section.
file(MAKE_DIRECTORY ${DEST})
file(GLOB pages ${SOURCE}/*.3)
foreach(page ${pages})
  get_filename_component(name ${page} NAME)
  file(READ ${page} content)
  if(content MATCHES "^\\.so man3/([^\n]+)\n?$")
    if(NOT CMAKE_MATCH_1 STREQUAL "Brivex_DLLInterface.h.3")
      continue()
    endif()
    file(CREATE_LINK ${CMAKE_MATCH_1}.gz ${DEST}/${name}.gz SYMBOLIC)
  else()
    # Doxygen writes the header's double quotes as single ones, and a line that begins
    # with one is a control line to groff: make it text.
    string(REGEX REPLACE "\n'" "\n\\\\&'" content "${content}")
    file(WRITE ${DEST}/${name} "${content}")
    execute_process(COMMAND ${GZIP} -9nf ${DEST}/${name} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endif()
endforeach()
