# SPDX-License-Identifier: MIT
# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# The DEB generator writes the three members of a .deb (debian-binary,
# control.tar.*, data.tar.*) to files first and records their modes in the ar
# headers, so that a builder's umask of 002 gives 0664 where 022 gives 0644.
# This sets each member's mode to 0644, as dpkg-deb records it, so that the
# package is the same whatever the umask. An ar header is 60 bytes of text:
# the mode, in octal, is the 8 bytes at 40, the size the 10 bytes at 48.

set(mode "100644  ")
set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/deb-member-mode")
file(WRITE "${mode_file}" "${mode}")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" package_size)
  set(offset 8) # after the "!<arch>\n" magic
  while(offset LESS package_size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 member_mode)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    if(NOT member_mode STREQUAL mode)
      math(EXPR at "${offset} + 40")
      execute_process(
        COMMAND dd "of=${package}" bs=1 seek=${at} count=8 conv=notrunc
        INPUT_FILE "${mode_file}"
        OUTPUT_QUIET ERROR_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    # Members start on even offsets.
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
