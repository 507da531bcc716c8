# The Windows build's libraries: the static ones scripts/windows-deps built
# into LINKHUB_WIN_DEPS, under the target names the Linux build gets from
# pkg-config and find_package, so the directories' CMakeLists stay the same.
if(NOT LINKHUB_WIN_DEPS OR NOT EXISTS "${LINKHUB_WIN_DEPS}/VERSIONS")
  message(FATAL_ERROR "LINKHUB_WIN_DEPS must name a prefix built by scripts/windows-deps")
endif()
set(_d "${LINKHUB_WIN_DEPS}")

function(linkhub_win_lib target)
  cmake_parse_arguments(L "" "" "INCLUDES;LIBS;DEFS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${L_INCLUDES}"
    INTERFACE_LINK_LIBRARIES "${L_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFS}")
endfunction()

find_library(LINKHUB_WIN_ZLIB NAMES libz.a z REQUIRED)
# Static libraries are searched in link order and zlib serves several of them
# (libzip, Connector/C): it goes last on every link line as well.
set(CMAKE_C_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES} ${LINKHUB_WIN_ZLIB}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} ${LINKHUB_WIN_ZLIB}")
linkhub_win_lib(ZLIB::ZLIB INCLUDES /usr/x86_64-w64-mingw32/include LIBS ${LINKHUB_WIN_ZLIB})
linkhub_win_lib(CURL::libcurl INCLUDES ${_d}/include
  LIBS "${_d}/lib/libcurl.a;ws2_32;crypt32;secur32;bcrypt;advapi32;normaliz" DEFS CURL_STATICLIB)
linkhub_win_lib(BZip2::BZip2 INCLUDES ${_d}/include LIBS ${_d}/lib/libbz2.a)
linkhub_win_lib(PkgConfig::LIBZIP INCLUDES ${_d}/include
  LIBS "${_d}/lib/libzip.a;BZip2::BZip2;ZLIB::ZLIB;bcrypt;advapi32")
linkhub_win_lib(PkgConfig::MARIADB INCLUDES ${_d}/include/mariadb
  LIBS "${_d}/lib/mariadb/libmariadbclient.a;ZLIB::ZLIB;secur32;crypt32;bcrypt;ws2_32;shlwapi;advapi32")
linkhub_win_lib(PkgConfig::ODBC LIBS odbc32)
linkhub_win_lib(PkgConfig::LIBDEFLATE INCLUDES ${_d}/include LIBS ${_d}/lib/libdeflate.a)
linkhub_win_lib(nlohmann_json::nlohmann_json INCLUDES ${_d}/include)

set(GTest_DIR "${_d}/lib/cmake/GTest")
find_package(PkgConfig)
