find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# UTF-8 checks at memory speed (its runtime-dispatched vector code).
find_package(simdjson 3.0 REQUIRED)
find_package(Boost 1.81 REQUIRED)

# Packages without usable CMake package files on Debian 12.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# libzip writes the tests' archives; the product reads Office packages with zlib alone.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(IMAGES REQUIRED IMPORTED_TARGET libpng libjpeg libwebp)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
# gmodule's flags ask for --export-dynamic (GtkBuilder looks up signal handlers in the
# executable, which we never use); it would export every symbol of whatever links the shell.
get_target_property(_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(_webkit_link_options)
  list(REMOVE_ITEM _webkit_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${_webkit_link_options}")
endif()
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# The system call filters of the children that read hostile input.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
# Unicode character properties (letters and digits of mirror file names).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
