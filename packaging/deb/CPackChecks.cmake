# Read by cpack before it builds a package. A Debian package whose paths or changelog do not
# match what was built is refused here rather than shipped.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "the Debian package installs under /usr, and the desktop entries and the "
                        "unit name the binary by its configured path: configure with "
                        "-DCMAKE_INSTALL_PREFIX=/usr (this tree has "
                        "${CPACK_PACKAGING_INSTALL_PREFIX})")
  endif()
  if(NOT CPACK_VELKOR_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
    message(FATAL_ERROR "packaging/deb/changelog's latest entry is for "
                        "${CPACK_VELKOR_CHANGELOG_VERSION}, the package is ${CPACK_PACKAGE_VERSION}: "
                        "add an entry for ${CPACK_PACKAGE_VERSION}")
  endif()
endif()
