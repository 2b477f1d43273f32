# cmake -DDOC=<markdown> -DCOMPILER=<C compiler> -DINCLUDE=<dir> -DIMPORT_LIBRARY=<lib>
#       -DWORK=<dir> -P compile_c_example.cmake
# Compiles and links the one ```c block of a document, so that the example cannot rot.
file(READ ${DOC} text)
string(FIND "${text}" "```c\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "${DOC} has no C example")
endif()
math(EXPR begin "${begin} + 5")
string(SUBSTRING "${text}" ${begin} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} example)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/example.c "${example}")
execute_process(
  COMMAND ${COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Wconversion -Werror -I${INCLUDE}
          ${WORK}/example.c ${IMPORT_LIBRARY} -o ${WORK}/example.exe
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the C example of ${DOC} does not build")
endif()
