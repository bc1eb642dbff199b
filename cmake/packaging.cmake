# Installing and packaging.
#   Linux:   cmake --install puts the program into bin, its desktop entry into
#            share/applications and its icon into share/icons/hicolor/<n>x<n>/apps;
#            cpack -G DEB makes a Debian package of that.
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
  install(FILES packaging/linux/updatenorv.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  # The icon theme's PNGs, drawn by the script that draws the Windows icon.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(norv_icon_sizes 16 32 48 64 128 256)
  set(norv_icon_root ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
  set(norv_icon_files)
  foreach(size ${norv_icon_sizes})
    list(APPEND norv_icon_files ${norv_icon_root}/${size}x${size}/apps/updatenorv.png)
  endforeach()
  add_custom_command(OUTPUT ${norv_icon_files}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make-icon.py
            --png ${norv_icon_root} ${norv_icon_sizes}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/make-icon.py
    COMMENT "Drawing the icon's PNG files")
  add_custom_target(norv_icons ALL DEPENDS ${norv_icon_files})
  install(DIRECTORY ${norv_icon_root}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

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
