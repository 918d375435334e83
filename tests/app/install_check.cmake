cmake_minimum_required(VERSION 3.25)
# Installs the build tree into a prefix of its own and checks what a desktop needs.
#   cmake -DBUILD_DIR=… -DPREFIX=… -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file IN ITEMS
    share/applications/corvantis.desktop
    share/icons/hicolor/32x32/apps/corvantis.png
    share/icons/hicolor/128x128/apps/corvantis.png
    share/icons/hicolor/256x256/apps/corvantis.png)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXECUTABLE AND NOT EXISTS ${PREFIX}/bin/corvantis)
  message(FATAL_ERROR "not installed: bin/corvantis")
endif()
# The program finds what it loads relative to itself.
foreach(module IN ITEMS window/libcorvantis_window.so web-extension/libcorvantis_page_extension.so)
  if(EXECUTABLE AND NOT EXISTS ${PREFIX}/bin/${MODULE_DIR}/${module})
    message(FATAL_ERROR "not installed: ${MODULE_DIR}/${module}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/share/applications/corvantis.desktop entry)
if(NOT "Exec=corvantis %u" IN_LIST entry OR NOT "MimeType=x-scheme-handler/corvantis;" IN_LIST entry)
  message(FATAL_ERROR "the desktop entry does not hand corvantis: links to the program")
endif()
file(REMOVE_RECURSE ${PREFIX})
