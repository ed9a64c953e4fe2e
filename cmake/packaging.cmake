# cpack in the build folder makes a .tar.gz and a .deb with the program and
# its manual page.

set(CPACK_PACKAGE_NAME doubler)
set(CPACK_PACKAGE_VENDOR "doubler developers")
set(CPACK_PACKAGE_CONTACT "doubler developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# A static doubler depends on nothing; a dynamic one gets its library
# dependencies worked out where dpkg-shlibdeps is at hand.
find_program(DOUBLER_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DOUBLER_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
