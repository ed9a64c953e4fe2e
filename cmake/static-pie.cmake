# Link options that make doubler a static position-independent executable,
# in DOUBLER_STATIC_LINK_OPTIONS. Most of a dynamically linked C++ program's
# start-up goes to the loader binding the C++ runtime; a static PIE skips
# that and keeps address-space randomisation. Left empty, with a message,
# where the toolchain cannot make a static PIE that runs.

include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)
include(CheckLinkerFlag)

set(doubler_static_probe [[
#include <iostream>
int main() { std::cout << "" << std::endl; return std::cout ? 0 : 1; }
]])

# Running the probe proves more than linking it: a C library without
# static-PIE support can link one that crashes at start.
function(doubler_check_static_link result)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    check_cxx_source_compiles("${doubler_static_probe}" ${result})
  else()
    check_cxx_source_runs("${doubler_static_probe}" ${result})
  endif()
endfunction()

set(DOUBLER_STATIC_LINK_OPTIONS "")
doubler_check_static_link(DOUBLER_HAVE_STATIC_PIE -static-pie)
if(DOUBLER_HAVE_STATIC_PIE)
  list(APPEND DOUBLER_STATIC_LINK_OPTIONS -static-pie)

  # Fewer sections and packed relative relocations: less for the start-up
  # code to relocate.
  check_linker_flag(CXX "LINKER:--gc-sections" DOUBLER_HAVE_GC_SECTIONS)
  if(DOUBLER_HAVE_GC_SECTIONS)
    list(APPEND DOUBLER_STATIC_LINK_OPTIONS "LINKER:--gc-sections")
  endif()
  doubler_check_static_link(DOUBLER_HAVE_STATIC_PIE_RELR
    ${DOUBLER_STATIC_LINK_OPTIONS} "LINKER:-z,pack-relative-relocs")
  if(DOUBLER_HAVE_STATIC_PIE_RELR)
    list(APPEND DOUBLER_STATIC_LINK_OPTIONS "LINKER:-z,pack-relative-relocs")
  endif()
  message(STATUS "doubler: linking as a static PIE")
else()
  message(STATUS "doubler: this toolchain cannot make a static PIE; linking dynamically")
endif()
