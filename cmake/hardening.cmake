# doubler_harden(target): the usual hardening of a distribution build, each
# flag only where the toolchain takes it.

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

function(doubler_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "DOUBLER_HAVE${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
      target_compile_options(${target} PRIVATE ${flag})
    endif()
  endforeach()

  # Fortified calls need optimisation; the compiler or the user's flags may
  # already define it, hence the -U.
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()

  # Full RELRO: relocations done and made read-only before main runs.
  foreach(flag IN ITEMS -z,relro -z,now -z,noexecstack)
    string(MAKE_C_IDENTIFIER "DOUBLER_HAVE_LINKER${flag}" have)
    check_linker_flag(CXX "LINKER:${flag}" ${have})
    if(${have})
      target_link_options(${target} PRIVATE "LINKER:${flag}")
    endif()
  endforeach()
endfunction()
