# SPDX-License-Identifier: MIT
# doubler_harden(target): the hardening that BUILDING.md lists ("Build type
# and the builder's flags"), each flag only where the toolchain takes it and
# the builder's flags, read for each configuration the build makes, have not
# chosen for it.
#
# DOUBLER_HARDENING_GAPS is set to compile definitions that say, for the
# tests of the built program, which hardening the build leaves out and why:
# DOUBLER_NO_<NAME>="reason", for NAME in STACK_PROTECTOR, RELRO, BIND_NOW
# and NOEXECSTACK, empty where it is there.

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
  get_property(reported GLOBAL PROPERTY doubler_fortify_reported)
  if(NOT reported)
    message(STATUS "doubler: highest _FORTIFY_SOURCE level applied: ${level}")
    set_property(GLOBAL PROPERTY doubler_fortify_reported TRUE)
  endif()
  set(${result} ${level} PARENT_SCOPE)
endfunction()

# For the configurations in doubler_configs, the builder's flags (`kind`:
# CXX or LINK, those of every configuration and the configuration's own):
# `unchosen` gets those where they make no choice that `pattern` matches,
# and chosen_CONFIG the last choice they make in each of the others.
function(doubler_builder_choices kind pattern)
  set(unchosen "")
  foreach(config IN LISTS doubler_configs)
    string(TOUPPER "${config}" upper)
    if(kind STREQUAL "CXX")
      set(flags " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}} ")
    else()
      set(flags " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${upper}} ")
    endif()
    string(REGEX MATCHALL "${pattern}" choices "${flags}")
    if(choices)
      list(GET choices -1 choice)
      string(STRIP "${choice}" choice)
      set(chosen_${config} "${choice}" PARENT_SCOPE)
    else()
      list(APPEND unchosen "${config}")
    endif()
  endforeach()
  set(unchosen "${unchosen}" PARENT_SCOPE)
endfunction()

# `item` in `result`, for the configurations where the builder's flags left
# the choice to the build (`unchosen`) and the toolchain takes it (the
# variable that `have` names): as it is where that is every configuration,
# under $<CONFIG:...> where it is some, empty where it is none.
function(doubler_where_left_to_us item result)
  set(configs "")
  if(${have})
    set(configs "${unchosen}")
  endif()
  if(configs STREQUAL doubler_configs)
    set(${result} "${item}" PARENT_SCOPE)
  elseif(configs)
    list(JOIN configs "," joined)
    set(${result} "$<$<CONFIG:${joined}>:${item}>" PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

# Adds to DOUBLER_HARDENING_GAPS, for the tests, why hardening `name` is
# missing in each configuration: the builder's last choice where it matches
# `off_pattern`, or `lacking` where the choice was left to the build and the
# toolchain cannot make it.
function(doubler_record_gap name off_pattern lacking)
  list(LENGTH doubler_configs count)
  foreach(config IN LISTS doubler_configs)
    set(why "")
    if(NOT config IN_LIST unchosen)
      if(chosen_${config} MATCHES "${off_pattern}")
        set(why "the builder's flags chose ${chosen_${config}}")
      endif()
    elseif(NOT ${have})
      set(why "${lacking}")
    endif()
    set(definition "DOUBLER_NO_${name}=\"${why}\"")
    if(count GREATER 1)
      set(definition "$<$<CONFIG:${config}>:${definition}>")
    endif()
    list(APPEND DOUBLER_HARDENING_GAPS "${definition}")
  endforeach()
  set(DOUBLER_HARDENING_GAPS "${DOUBLER_HARDENING_GAPS}" PARENT_SCOPE)
endfunction()

function(doubler_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(DOUBLER_HARDENING_GAPS "")
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(doubler_configs ${CMAKE_CONFIGURATION_TYPES})
  elseif(CMAKE_BUILD_TYPE)
    set(doubler_configs "${CMAKE_BUILD_TYPE}")
  else()
    # No build type: only the flags of every configuration count.
    set(doubler_configs "-")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(unchosen "${doubler_configs}")
    set(have DOUBLER_HARDENING_UNKNOWN)
    foreach(name IN ITEMS STACK_PROTECTOR RELRO BIND_NOW NOEXECSTACK)
      doubler_record_gap(${name} "" "the build adds hardening only with GCC or Clang")
    endforeach()
    set(DOUBLER_HARDENING_GAPS "${DOUBLER_HARDENING_GAPS}" PARENT_SCOPE)
    return()
  endif()

  # The stack protector goes to the linker too: where the C library has no
  # protector runtime, as with MinGW-w64, the driver then links libssp.
  foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(REGEX REPLACE "^-f|-strong$" "" family "${flag}")
    doubler_builder_choices(CXX "[ \t]-f(no-)?${family}[^ \t]*")
    string(MAKE_C_IDENTIFIER "DOUBLER_HAVE${flag}" have)
    if(unchosen)
      doubler_check_flag(${flag} ${have})
    endif()
    doubler_where_left_to_us("${flag}" option)
    if(option)
      target_compile_options(${target} PRIVATE "${option}")
      if(flag MATCHES "^-fstack-protector")
        target_link_options(${target} PRIVATE "${option}")
      endif()
    endif()
    if(flag MATCHES "^-fstack-protector")
      doubler_record_gap(STACK_PROTECTOR "^-fno-" "the compiler does not take ${flag}")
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
  doubler_builder_choices(CXX "_FORTIFY_SOURCE")
  set(optimised "")
  foreach(config IN LISTS unchosen)
    string(TOUPPER "${config}" upper)
    if(upper MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
      list(APPEND optimised "${config}")
    endif()
  endforeach()
  if(DOUBLER_FORTIFY_UNSET AND optimised)
    doubler_fortify_level(level)
    if(level)
      list(JOIN optimised "," joined)
      target_compile_definitions(${target} PRIVATE "$<$<CONFIG:${joined}>:_FORTIFY_SOURCE=${level}>")
    endif()
  endif()

  # Full RELRO: relocations done and made read-only before main runs, and a
  # stack that cannot run code. These are ELF notions; a PE linker has its
  # own defaults.
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    # Each flag, the builder's choices that rule it out, the one of them
    # that turns it off, and what the tests call it.
    foreach(item IN ITEMS "-z,relro:(no)?relro:norelro:RELRO" "-z,now:(now|lazy):lazy:BIND_NOW"
        "-z,noexecstack:(no)?execstack:execstack:NOEXECSTACK")
      string(REPLACE ":" ";" item "${item}")
      list(GET item 0 flag)
      list(GET item 1 choices)
      list(GET item 2 off_choice)
      list(GET item 3 name)
      doubler_builder_choices(LINK "[^ \t]*-z[ ,]*${choices}")
      string(MAKE_C_IDENTIFIER "DOUBLER_HAVE_LINKER${flag}" have)
      if(unchosen)
        check_linker_flag(CXX "LINKER:${flag}" ${have})
      endif()
      doubler_where_left_to_us("LINKER:${flag}" option)
      if(option)
        target_link_options(${target} PRIVATE "${option}")
      endif()
      doubler_record_gap(${name} "${off_choice}$" "the linker does not take -z ${flag}")
    endforeach()
  endif()
  set(DOUBLER_HARDENING_GAPS "${DOUBLER_HARDENING_GAPS}" PARENT_SCOPE)
endfunction()
