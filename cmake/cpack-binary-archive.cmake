# SPDX-License-Identifier: MIT
# cpack in the build folder makes the standalone binary archive,
# doubler-VERSION-SYSTEM-ARCH.tar.gz: what cmake --install installs, with the
# program stripped. Distributions build their own packages from the release
# tarball instead (debian/, doubler.spec).
#
# CPack stages the install and binary-archive.cmake writes the archive, so
# that it is the same bytes for the same SOURCE_DATE_EPOCH whatever the
# builder's umask, build folder or file system: CPack's own archives list
# files in directory-read order and take directory modes from the umask.

set(CPACK_PACKAGE_NAME doubler)
set(CPACK_PACKAGE_VENDOR "the doubler developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "doubler-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/binary-archive.cmake")
set(CPACK_STRIP_FILES ON)

include(CPack)
