# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_EXTERNAL_PACKAGE_SCRIPT) once it has staged the
# install: writes CPACK_PACKAGE_FILE_NAME.tar.gz with GNU tar, the staged
# tree under a folder of that name, members sorted by name, owned by root, modes 0644 or 0755, times from
# SOURCE_DATE_EPOCH (else now), and gzip without a name or a time stamp.

find_program(tar NAMES gtar tar)
find_program(gzip gzip)
if(NOT tar OR NOT gzip)
  message(FATAL_ERROR "binary archive: needs GNU tar and gzip")
endif()
execute_process(COMMAND "${tar}" --version OUTPUT_VARIABLE tar_version ERROR_QUIET)
if(NOT tar_version MATCHES "GNU tar")
  message(FATAL_ERROR "binary archive: ${tar} is not GNU tar, which --sort=name needs")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(time "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP time "%s" UTC)
endif()

set(archive "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz")
execute_process(
  COMMAND "${tar}" --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
    "--mode=u+rw,go=rX" "--mtime=@${time}"
    --directory "${CPACK_TEMPORARY_DIRECTORY}" "--transform=s|^\\.|${CPACK_PACKAGE_FILE_NAME}|" .
  COMMAND "${gzip}" -9n
  OUTPUT_FILE "${archive}"
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES "${archive}")
