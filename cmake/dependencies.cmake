# Every outside library the back end uses, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The updater's signature check (minisign's Ed25519 and BLAKE2b).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The tray and desktop notifications (GDBus).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The stored front end (compressed at build time, decompressed when served).
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# The gzip copy beside it, for clients that take only gzip (made at build time only).
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# Image codecs of the images module.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
# The desktop window shell.
# Every start maps each shared library the program links, and each costs the kernel's mapping,
# the loader's symbol look-ups and the relocated pages' faults before `main`: about a third of a
# start's CPU for the 22 it linked. The ones that read only the program's own data (its
# database, its stored front end, its own patterns and texts, the updater's signature) are
# linked from their archives instead. Those that parse what arrives from outside (TLS, HTTP/2,
# images, archives) stay shared, so a security update of the system reaches them without a
# rebuild. The program exports none of their symbols, so a module that loads the shared copy
# itself (the window's WebKit opens its own SQLite files) keeps it to itself.
function(mv_link_from_archives target)
  set(archives)
  foreach(name IN LISTS ARGN)
    find_library(MV_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT MV_ARCHIVE_${name})
      message(STATUS "lib${name}.a not found: ${target} stays a shared library")
      return()
    endif()
    list(APPEND archives ${MV_ARCHIVE_${name}})
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${archives} Threads::Threads m)
endfunction()
if(MV_STATIC_OWN_DATA_LIBS)
  mv_link_from_archives(PkgConfig::SQLITE3 sqlite3)
  # SQLiteCpp links SQLite through CMake's own target for it.
  if(TARGET SQLite::SQLite3 AND MV_ARCHIVE_sqlite3)
    set_property(TARGET SQLite::SQLite3 PROPERTY IMPORTED_LOCATION ${MV_ARCHIVE_sqlite3})
  endif()
  mv_link_from_archives(PkgConfig::RE2 re2)
  mv_link_from_archives(PkgConfig::UTF8PROC utf8proc)
  mv_link_from_archives(PkgConfig::SODIUM sodium)
  mv_link_from_archives(PkgConfig::BROTLIDEC brotlidec brotlicommon)
endif()
if(MV_BUILD_SHELL)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()
if(MV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
