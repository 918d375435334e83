# Installation (cmake --install) and the Debian package (cpack): the program,
# its desktop entry, which registers the "corvantis" link scheme, and its icons.
include(GNUInstallDirs)

if(TARGET corvantis)
  install(TARGETS corvantis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# What the window loads, where the program finds it (relative to itself).
if(TARGET corvantis_page_extension)
  install(TARGETS corvantis_page_extension LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/corvantis/web-extension)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvantis.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME corvantis.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvantis)
set(CPACK_PACKAGE_VENDOR Corvantis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvantis desktop app")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER Corvantis)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries the program links come in as package dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
