# SPDX-License-Identifier: MIT
# doubler_harden(target): the usual hardening of a distribution build, each
# flag only where the toolchain takes it and the builder has not chosen for
# themselves: a builder's -fno-stack-protector, -D_FORTIFY_SOURCE=3 or
# -Wl,-z,lazy in CXXFLAGS or LDFLAGS is left to win.

include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

# A local array, so that the stack protector really guards this function and
# a toolchain whose protector needs a runtime library at link time shows it.
set(doubler_hardening_probe [[
#include <cstdio>
int main(int argc, char** argv)
{
	char name[64];
	std::snprintf(name, sizeof name, "%s", argv[0]);
	return name[argc % 2] == 0;
}
]])

# Whether `flag`, given to both the compiler and the linker, builds the probe
# without a complaint about the flag.
function(doubler_check_flag flag result)
  set(CMAKE_REQUIRED_FLAGS "${flag}")
  set(CMAKE_REQUIRED_LINK_OPTIONS "${flag}")
  check_cxx_source_compiles("${doubler_hardening_probe}" ${result}
    FAIL_REGEX "[Uu]nrecogni[sz]ed" "[Uu]nknown" "not supported" "[Ii]gnor")
endfunction()

# The highest _FORTIFY_SOURCE level that the C library really applies with
# optimisation, 0 for none, in `result`.
function(doubler_fortify_level result)
  set(level 0)
  foreach(candidate IN ITEMS 3 2)
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=${candidate}")
    set(CMAKE_REQUIRED_QUIET ON)
    string(CONCAT probe [[
#include <cstdio>
#if defined(__USE_FORTIFY_LEVEL)
#define LEVEL __USE_FORTIFY_LEVEL
#elif defined(__MINGW_FORTIFY_LEVEL)
#define LEVEL __MINGW_FORTIFY_LEVEL
#else
#define LEVEL 0
#endif
static_assert(LEVEL >= ]] "${candidate}" [[, "not applied");
int main() { return 0; }
]])
    check_cxx_source_compiles("${probe}" DOUBLER_FORTIFY_${candidate})
    if(DOUBLER_FORTIFY_${candidate})
      set(level ${candidate})
      break()
    endif()
  endforeach()
  message(STATUS "doubler: highest _FORTIFY_SOURCE level applied: ${level}")
  set(${result} ${level} PARENT_SCOPE)
endfunction()

function(doubler_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()

  # What the builder chose: their flags, for every configuration and for
  # the one being built.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(builder_flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ")
  set(builder_link_flags " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}} ")

  # The stack protector goes to the linker too: where the C library has no
  # protector runtime, as with MinGW-w64, the driver then links libssp.
  foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(REGEX REPLACE "^-f|-strong$" "" family "${flag}")
    if(builder_flags MATCHES "[ \t]-f(no-)?${family}")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "DOUBLER_HAVE${flag}" have)
    doubler_check_flag(${flag} ${have})
    if(${have})
      target_compile_options(${target} PRIVATE ${flag})
      if(flag MATCHES "^-fstack-protector")
        target_link_options(${target} PRIVATE ${flag})
      endif()
    endif()
  endforeach()

  # Fortified calls need optimisation, so only the optimised configurations
  # get it, and only where neither the builder's flags nor the compiler
  # itself define a level already.
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles([[
#if defined(_FORTIFY_SOURCE)
#error the flags or the compiler define _FORTIFY_SOURCE
#endif
int main() { return 0; }
]] DOUBLER_FORTIFY_UNSET)
  unset(CMAKE_REQUIRED_FLAGS)
  if(DOUBLER_FORTIFY_UNSET AND NOT builder_flags MATCHES "_FORTIFY_SOURCE")
    doubler_fortify_level(level)
    if(level)
      target_compile_definitions(${target} PRIVATE
        "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=${level}>")
    endif()
  endif()

  # Full RELRO: relocations done and made read-only before main runs, and a
  # stack that cannot run code. These are ELF notions; a PE linker has its
  # own defaults.
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    # Each flag, and after the colon the builder's choices that rule it out.
    foreach(flag_and_choices IN ITEMS "-z,relro:(no)?relro" "-z,now:(now|lazy)" "-z,noexecstack:(no)?execstack")
      string(REGEX REPLACE ":.*" "" flag "${flag_and_choices}")
      string(REGEX REPLACE ".*:" "" choices "${flag_and_choices}")
      if(builder_link_flags MATCHES "-z[ ,]*${choices}")
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "DOUBLER_HAVE_LINKER${flag}" have)
      check_linker_flag(CXX "LINKER:${flag}" ${have})
      if(${have})
        target_link_options(${target} PRIVATE "LINKER:${flag}")
      endif()
    endforeach()
  endif()
endfunction()
