# Installing and packaging.
#   Linux:   cmake --install puts the program into bin and its copyright and changelog into
#            share/doc/updatenorv; cpack -G DEB makes a Debian package of that. No menu
#            entry: started from bin, the updater would take bin for its program folder and
#            refuse to run, so one could only ever show that error.
#   Windows: cpack -G ZIP makes a zip with UpdateNorv.exe and a sample updconf.ini.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME UpdateNorv)
set(CPACK_PACKAGE_VERSION ${NORV_FILE_VERSION})
set(CPACK_PACKAGE_VENDOR "UpdateNorv")
set(CPACK_PACKAGE_CONTACT "UpdateNorv maintainers <updatenorv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Keeps the files of an installed program identical to a copy published on an HTTP server")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # Packing needs the executable only, not the tests beside it.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
  # The zip unpacks into the program folder: both files at its top.
  install(TARGETS UpdateNorv RUNTIME DESTINATION .)
  install(FILES packaging/windows/updconf.ini DESTINATION .)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(norv_arch win64)
  else()
    set(norv_arch win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME UpdateNorv-${NORV_FILE_VERSION}-${norv_arch})
else()
  install(TARGETS UpdateNorv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Debian's place for them (the package's name, not the project's); the changelog
  # compressed as Debian wants it: best compression, no name or time stamp inside.
  set(norv_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/updatenorv)
  find_program(NORV_GZIP gzip REQUIRED)
  set(norv_changelog ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog)
  add_custom_command(OUTPUT ${norv_changelog}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux/changelog ${norv_changelog}
    COMMAND ${NORV_GZIP} -9nf ${norv_changelog}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linux/changelog
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(norv_changelog ALL DEPENDS ${norv_changelog}.gz)
  install(FILES packaging/linux/copyright ${norv_changelog}.gz DESTINATION ${norv_doc_dir})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME updatenorv)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Qt, libcurl, expat as dpkg-shlibdeps finds them
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

include(CPack)

if(NORV_BUILD_TESTS AND NOT WIN32)
  # The install layout in a folder of the test's own; the Debian package installed on this
  # machine and removed again, only as root and where no other copy is installed.
  add_test(NAME install_layout
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/install_test.sh layout ${CMAKE_BINARY_DIR})
  add_test(NAME deb_package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/packaging/install_test.sh deb ${CMAKE_BINARY_DIR})
  set_tests_properties(install_layout deb_package PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)
  set_tests_properties(deb_package PROPERTIES RUN_SERIAL TRUE)
endif()
