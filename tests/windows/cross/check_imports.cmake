# Fails when a Windows program loads a DLL that Windows itself does not bring: the test program is
# linked statically and must start anywhere.
# cmake -DOBJDUMP=<objdump> -DPROGRAM=<program.exe> -P check_imports.cmake
cmake_minimum_required(VERSION 3.22)
set(_system_dlls advapi32 comctl32 crypt32 gdi32 kernel32 msvcrt ole32 oleaut32 shell32 user32 ws2_32)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE _dump RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" _imports "${_dump}")
foreach(_import ${_imports})
  string(REGEX REPLACE "^DLL Name: (.+)\\.[dD][lL][lL]$" "\\1" _name "${_import}")
  string(TOLOWER "${_name}" _name)
  if(NOT _name IN_LIST _system_dlls AND NOT _name MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${PROGRAM} needs ${_import}, which is no part of Windows: link it statically")
  endif()
endforeach()
