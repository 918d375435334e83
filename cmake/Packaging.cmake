# Installation (cmake --install) and the Debian package (cpack): the program,
# its desktop entry, which registers the "corvantis" link scheme, and its icons.
include(GNUInstallDirs)

if(TARGET corvantis)
  install(TARGETS corvantis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# What the window loads, where the program finds it (relative to itself). Each
# module has a folder of its own below lib/corvantis: for a library directly
# in lib/<folder> CPack adds ldconfig calls to the package's scripts, which a
# private module does not need and lintian refuses.
if(TARGET corvantis_window)
  install(TARGETS corvantis_window LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/corvantis/window)
  install(TARGETS corvantis_page_extension LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/corvantis/web-extension)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvantis.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CORVANTIS_PACKAGE_MAINTAINER "Corvantis Maintainers <maintainers@corvantis.app>"
    CACHE STRING "Maintainer of the Debian package, with an address")
# A Debian package carries its copyright, a compressed changelog and manual page.
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${packaging_out}/changelog @ONLY)
add_custom_command(OUTPUT ${packaging_out}/changelog.gz ${packaging_out}/corvantis.1.gz
                   COMMAND gzip -9nc ${packaging_out}/changelog > ${packaging_out}/changelog.gz
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/corvantis.1 > ${packaging_out}/corvantis.1.gz
                   DEPENDS ${packaging_out}/changelog ${PROJECT_SOURCE_DIR}/packaging/corvantis.1)
add_custom_target(corvantis_package_docs ALL DEPENDS ${packaging_out}/changelog.gz ${packaging_out}/corvantis.1.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${packaging_out}/corvantis.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop API client for HTTP and gRPC services")
set(CPACK_PACKAGE_DESCRIPTION "The native core of the Corvantis desktop application: it sends HTTP requests
with redirects, TLS choices, streamed event-stream bodies, timings and
cancellation, calls gRPC services described by server reflection or by
pasted protobuf sources, completes OAuth 2 sign-ins through a loopback
listener, chats with a local language model, keeps collection files in linked
folders and serves paired browser pages on the loopback interface, for a web
interface shown in a system web view.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANTIS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries the program links come in as package dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
