# SPDX-License-Identifier: MIT
# The static link that DOUBLER_STATIC asks for, which BUILDING.md describes
# (its options, and "The static link"). The link options go to
# DOUBLER_STATIC_LINK_OPTIONS, the files the link reads to
# DOUBLER_STATIC_LINK_DEPENDS; DOUBLER_STATIC_PIE is true when they make a
# static PIE. Where no static link is known, both stay empty.

include(CheckLinkerFlag)

set(doubler_static_probe [[
#include <iostream>
int main() { std::cout << "" << std::endl; return std::cout ? 0 : 1; }
]])

# Sets `result` when the probe links with the options after it without a
# warning, and is an ELF static PIE (position-independent, no program
# interpreter) that runs, where it can be run here.
function(doubler_check_static_pie result)
  if(DEFINED CACHE{${result}})
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/CMakeFiles/${result}")
  file(WRITE "${dir}/probe.cpp" "${doubler_static_probe}")
  set(probe "${dir}/probe${CMAKE_EXECUTABLE_SUFFIX}")
  file(REMOVE "${probe}")
  try_compile(built "${dir}/build" SOURCES "${dir}/probe.cpp"
    COMPILE_DEFINITIONS -fPIE
    LINK_OPTIONS ${ARGN}
    COPY_FILE "${probe}"
    OUTPUT_VARIABLE log)
  set(why "")
  string(REGEX MATCH "[^\n]*warning:[^\n]*" first_warning "${log}")
  if(NOT built)
    string(REGEX MATCH "[^\n]*(cannot find|No such file|undefined reference|error)[^\n]*" first_error "${log}")
    string(STRIP "${first_error}" first_error)
    set(why "the probe does not link (${first_error})")
  elseif(first_warning)
    # Such as a linker that ignores an option it does not know for the
    # target (GNU ld 2.40 and -z pack-relative-relocs on arm64): the build
    # would warn at every link.
    string(STRIP "${first_warning}" first_warning)
    set(why "the probe's link warns (${first_warning})")
  elseif(NOT CMAKE_READELF)
    set(why "no readelf to check the probe with")
  else()
    execute_process(COMMAND "${CMAKE_READELF}" --file-header --program-headers --wide "${probe}"
      OUTPUT_VARIABLE headers RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT headers MATCHES "Type:[ \t]+DYN")
      set(why "the probe is not position-independent")
    elseif(headers MATCHES "INTERP")
      set(why "the probe still needs the dynamic loader")
    elseif(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
      # Running proves more than linking: a C library without static-PIE
      # support can link one that crashes at start.
      execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "${probe}"
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(NOT status EQUAL 0)
        set(why "the probe does not run")
      endif()
    endif()
  endif()
  list(JOIN ARGN " " options)
  if(why)
    message(STATUS "Checking for a static PIE with ${options} - no: ${why}")
    set(${result} FALSE CACHE INTERNAL "static PIE with ${options}")
    set(${result}_WHY_NOT "${why}" CACHE INTERNAL "why not a static PIE with ${options}")
  else()
    message(STATUS "Checking for a static PIE with ${options} - yes")
    set(${result} TRUE CACHE INTERNAL "static PIE with ${options}")
  endif()
endfunction()

set(DOUBLER_STATIC_LINK_OPTIONS "")
set(DOUBLER_STATIC_LINK_DEPENDS "")
set(DOUBLER_STATIC_PIE FALSE)
string(TOUPPER "${DOUBLER_STATIC}" static_mode)
if(static_mode STREQUAL "AUTO")
  set(static_required FALSE)
elseif(DOUBLER_STATIC)
  set(static_required TRUE)
else()
  message(STATUS "doubler: linking the ordinary way (DOUBLER_STATIC=${DOUBLER_STATIC})")
  return()
endif()

set(why_not "")
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  doubler_check_static_pie(DOUBLER_HAVE_STATIC_PIE -static-pie)
  if(DOUBLER_HAVE_STATIC_PIE)
    set(DOUBLER_STATIC_PIE TRUE)
    # lld, where it is found, links in start-up order (BUILDING.md), each
    # segment on a page of its own, so that the data that start-up writes
    # keeps its layout on the pages whatever the size of the code before
    # it. Either linker with fewer sections and packed relative
    # relocations: less for start-up to relocate. The compiler looks for
    # lld by its linker's name: ld.lld, or a cross GCC's TARGET-ld.lld.
    get_filename_component(lld_name "${CMAKE_LINKER}" NAME)
    if(NOT lld_name MATCHES "\\.lld$") # Clang's linker may be lld already
      set(lld_name "${lld_name}.lld")
    endif()
    find_program(DOUBLER_LLD "${lld_name}")
    set(startup_order "${PROJECT_SOURCE_DIR}/scripts/startup-order.txt")
    set(lld_options -static-pie -fuse-ld=lld "LINKER:--gc-sections" "LINKER:--pack-dyn-relocs=relr"
      "LINKER:-z,separate-loadable-segments"
      "LINKER:--symbol-ordering-file=${startup_order}" "LINKER:--no-warn-symbol-ordering")
    if(DOUBLER_LLD)
      doubler_check_static_pie(DOUBLER_HAVE_STATIC_PIE_LLD_SEGMENTS ${lld_options})
    endif()
    if(DOUBLER_LLD AND DOUBLER_HAVE_STATIC_PIE_LLD_SEGMENTS)
      list(APPEND DOUBLER_STATIC_LINK_OPTIONS ${lld_options})
      set(DOUBLER_STATIC_LINK_DEPENDS "${startup_order}")
      set(linker "lld (${DOUBLER_LLD}), in start-up order")
    else()
      list(APPEND DOUBLER_STATIC_LINK_OPTIONS -static-pie)
      check_linker_flag(CXX "LINKER:--gc-sections" DOUBLER_HAVE_GC_SECTIONS)
      if(DOUBLER_HAVE_GC_SECTIONS)
        list(APPEND DOUBLER_STATIC_LINK_OPTIONS "LINKER:--gc-sections")
      endif()
      doubler_check_static_pie(DOUBLER_HAVE_STATIC_PIE_RELR
        ${DOUBLER_STATIC_LINK_OPTIONS} "LINKER:-z,pack-relative-relocs")
      if(DOUBLER_HAVE_STATIC_PIE_RELR)
        list(APPEND DOUBLER_STATIC_LINK_OPTIONS "LINKER:-z,pack-relative-relocs")
      endif()
      if(NOT DOUBLER_LLD)
        set(linker "the toolchain's default linker (no ${lld_name} found)")
      else()
        set(linker "the toolchain's default linker (lld: ${DOUBLER_HAVE_STATIC_PIE_LLD_SEGMENTS_WHY_NOT})")
      endif()
    endif()
    message(STATUS "doubler: linking as a static PIE with ${linker} (DOUBLER_STATIC=${DOUBLER_STATIC})")
  else()
    set(why_not "this toolchain cannot make a static PIE: ${DOUBLER_HAVE_STATIC_PIE_WHY_NOT}")
  endif()
elseif(MINGW)
  check_linker_flag(CXX -static DOUBLER_HAVE_STATIC_RUNTIME)
  if(DOUBLER_HAVE_STATIC_RUNTIME)
    list(APPEND DOUBLER_STATIC_LINK_OPTIONS -static)
    message(STATUS "doubler: linking the C and C++ runtimes statically (DOUBLER_STATIC=${DOUBLER_STATIC})")
  else()
    set(why_not "the linker does not take -static")
  endif()
else()
  set(why_not "no static link is known for this target")
endif()

if(why_not AND static_required)
  message(FATAL_ERROR "doubler: DOUBLER_STATIC=${DOUBLER_STATIC} asks for a static link, but ${why_not}. "
    "Configure with -DDOUBLER_STATIC=AUTO or OFF for the ordinary link.")
elseif(why_not)
  message(STATUS "doubler: linking the ordinary way: ${why_not}")
endif()
