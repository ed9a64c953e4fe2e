# SPDX-License-Identifier: MIT
# Runs the program once and compares its standard output, byte for byte,
# with the prompt and the result line as program_texts.hpp beside it spells
# them; standard error must stay empty and the exit status 0. Portable: it
# needs only CMake, and runs a cross-built program under its emulator.
#
# usage: cmake -DPROGRAM=... [-DEMULATOR=...] -DINPUT_FILE=... -DNUMBER=...
#              -DDOUBLED=... -DLINE_END=LF|CRLF -P output-check.cmake
if(LINE_END STREQUAL "CRLF")
  set(eol "\r\n")
else()
  set(eol "\n")
endif()
foreach(text IN ITEMS prompt before_number before_double)
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/program_texts.hpp" line REGEX "std::string_view ${text} = \"")
  string(REGEX REPLACE ".* = \"([^\"]*)\".*" "\\1" ${text} "${line}")
endforeach()
set(expected "${prompt}${before_number}${NUMBER}${before_double}${DOUBLED}${eol}")

# Through files and compared as hex: execute_process and file(READ) would
# both hide a CR before LF.
set(output_file "${INPUT_FILE}.out")
set(error_file "${INPUT_FILE}.err")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  INPUT_FILE "${INPUT_FILE}"
  OUTPUT_FILE "${output_file}"
  ERROR_FILE "${error_file}"
  RESULT_VARIABLE status)
file(READ "${output_file}" output HEX)
file(READ "${error_file}" errors HEX)
string(HEX "${expected}" expected)

# Bytes as text, with line ends and other control characters escaped.
function(show hex result)
  set(text "")
  string(LENGTH "${hex}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR code "0x${byte}")
    if(byte STREQUAL "0d")
      string(APPEND text "\\r")
    elseif(byte STREQUAL "0a")
      string(APPEND text "\\n")
    elseif(code LESS 32 OR code GREATER 126)
      string(APPEND text "\\x${byte}")
    else()
      string(ASCII ${code} char)
      string(APPEND text "${char}")
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  set(${result} "'${text}'" PARENT_SCOPE)
endfunction()

set(failures "")
if(NOT output STREQUAL expected)
  show("${output}" got)
  show("${expected}" want)
  string(APPEND failures "standard output: ${got}\n  expected:      ${want}\n")
endif()
if(NOT errors STREQUAL "")
  show("${errors}" got)
  string(APPEND failures "standard error:  ${got}\n  expected nothing\n")
endif()
if(NOT status STREQUAL "0")
  string(APPEND failures "exit status:     ${status}\n  expected 0\n")
endif()
if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
