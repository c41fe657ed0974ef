# The Windows build: the same libraries as on Linux where they are platform-neutral, each with its
# *_win.cpp pieces, and their unit tests, run under Wine where it is installed.
include(GNUInstallDirs)
# Windows 10 and later. No UNICODE: the generic PC/SC names are the ANSI ones the program
# speaks (single-byte reader names); other Win32 calls name their wide forms. No min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
  WIN32_LEAN_AND_MEAN)
# Header-only libraries come from the Linux packages: each folder is linked into a folder of
# the build, so that the cross-compiler never sees the rest of /usr/include (glibc's headers).
set(tal_header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${tal_header_only})
foreach(folder CLI nlohmann kainjow boost)
  file(CREATE_LINK /usr/include/${folder} ${tal_header_only}/${folder} SYMBOLIC)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${tal_header_only})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${tal_header_only})
set(KAINJOW_MUSTACHE_INCLUDE_DIR ${tal_header_only})
set(Boost_INCLUDE_DIRS ${tal_header_only})
# zlib from libz-mingw-w64-dev, linked in.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_subdirectory(src/core)
add_subdirectory(src/tacho)
add_subdirectory(src/pcsc)
add_subdirectory(src/card)
add_subdirectory(src/download)
add_subdirectory(src/verify)
add_subdirectory(src/report)
# The verifier's DLLs beside the programs.
file(COPY ${TAL_VERIFY_DLLS} DESTINATION ${CMAKE_BINARY_DIR})
add_subdirectory(src/service)
add_subdirectory(src/host)
add_subdirectory(tools/download)

# The installer (NSIS, Debian's nsis package): build-win/taljscard-<version>-setup.exe.
find_program(TAL_MAKENSIS makensis)
if(TAL_MAKENSIS)
  set(tal_setup ${CMAKE_BINARY_DIR}/taljscard-${PROJECT_VERSION}-setup.exe)
  add_custom_command(OUTPUT ${tal_setup}
    COMMAND ${TAL_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DOUT_FILE=${tal_setup} ${PROJECT_SOURCE_DIR}/packaging/windows/taljscard.nsi
    DEPENDS taljscard taljscard-download ${PROJECT_SOURCE_DIR}/packaging/windows/taljscard.nsi
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${tal_setup})
endif()

include(CTest)
if(BUILD_TESTING)
  # Debian ships googletest's sources, not a mingw build: built here with the tests.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests/windows)
endif()
