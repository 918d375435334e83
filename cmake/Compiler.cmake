# Third-party headers come in as system headers. Warnings are errors only where
# CI and developers ask for it: users and packagers build with their own
# compilers and flags, whose new warnings must not break the build.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
# GCC 12 at -O3 warns falsely on "text" + std::string (its bug 105329), and in
# Release builds (-O3) it takes std::string members of aggregates built in
# place for uninitialized; other builds keep that warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()
if(CORVANTIS_WERROR)
  add_compile_options(-Werror)
endif()

if(CORVANTIS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CORVANTIS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANTIS_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  # clang 14 cannot compile C++20 coroutines with -fsanitize=function
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# corvantis_module(name SOURCES ... DEPS ...): one static library per module, included as "module/header.h".
function(corvantis_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvantis_${name} STATIC ${M_SOURCES})
  target_include_directories(corvantis_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvantis_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# Adds every subdirectory of the current one that has a CMakeLists.txt (one per module).
function(corvantis_add_module_dirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
