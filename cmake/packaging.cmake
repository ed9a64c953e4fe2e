# SPDX-License-Identifier: MIT
# cpack in the build folder makes a .tar.gz and a .deb with the program, its
# manual page, the changelog and the copyright file.

set(CPACK_PACKAGE_NAME doubler)
set(CPACK_PACKAGE_VENDOR "the doubler developers")
set(CPACK_PACKAGE_CONTACT "${DOUBLER_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
# The same archives whatever the builder's umask: the directories in them,
# and the members of the .deb itself.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb-member-modes.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
doubler asks for a whole number, reads one number from standard input, and
prints it on one line with its double. The arithmetic is signed 32-bit two's
complement and wraps around: 1073741824 doubles to -2147483648.
It takes no options and reads no files, working the same at a terminal,
through a pipe or from a file, and leaves the rest of its input unread.
]])
# A static doubler depends on nothing; a dynamic one gets its library
# dependencies worked out where dpkg-shlibdeps is at hand.
find_program(DOUBLER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DOUBLER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
