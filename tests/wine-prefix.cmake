# SPDX-License-Identifier: MIT
# Makes the throwaway wine prefix (WINEPREFIX, from the environment) for the
# output checks, then waits until wine's server has finished with it, so
# that no check starts while the new prefix is still being written.
# usage: cmake -DWINE=... [-DWINESERVER=...] -P wine-prefix.cmake
execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed: ${status}")
endif()
if(WINESERVER)
  execute_process(COMMAND "${WINESERVER}" --wait RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineserver --wait failed: ${status}")
  endif()
endif()
