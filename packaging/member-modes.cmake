# SPDX-License-Identifier: MIT
# Run by cpack after it packed: cpack gives each member of the package's ar
# archive the mode of the file it packed, which follows the umask; dpkg-deb
# writes 100644 whatever the umask. Each package gets that mode too.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND sh "${CPACK_TOLVEND_SOURCE_DIR}/packaging/ar-member-modes" "${deb}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not set the member modes of ${deb}")
  endif()
endforeach()
