# SPDX-License-Identifier: MIT
# doubler_harden(target): the usual hardening of a distribution build, each
# flag only where the toolchain takes it.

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

function(doubler_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()

  # The stack protector goes to the linker too: where the C library has no
  # protector runtime, as with MinGW-w64, the driver then links libssp.
  foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "DOUBLER_HAVE${flag}" have)
    doubler_check_flag(${flag} ${have})
    if(${have})
      target_compile_options(${target} PRIVATE ${flag})
      if(flag MATCHES "^-fstack-protector")
        target_link_options(${target} PRIVATE ${flag})
      endif()
    endif()
  endforeach()

  # Fortified calls need optimisation; the compiler or the user's flags may
  # already define it, hence the -U.
  target_compile_options(${target} PRIVATE
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

  # Full RELRO: relocations done and made read-only before main runs. These
  # are ELF notions; a PE linker has its own defaults.
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    foreach(flag IN ITEMS -z,relro -z,now -z,noexecstack)
      string(MAKE_C_IDENTIFIER "DOUBLER_HAVE_LINKER${flag}" have)
      check_linker_flag(CXX "LINKER:${flag}" ${have})
      if(${have})
        target_link_options(${target} PRIVATE "LINKER:${flag}")
      endif()
    endforeach()
  endif()
endfunction()
