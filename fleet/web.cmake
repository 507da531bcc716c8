# The page, the JSON API and /metrics: cpp-httplib (Debian's build, with TLS
# from OpenSSL and gzip/brotli answers), logins checked by libsodium's Argon2id.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(linkhub_fleet PRIVATE PkgConfig::HTTPLIB PkgConfig::SODIUM)
target_link_libraries(linkhub_fleet PRIVATE PkgConfig::LIBDEFLATE) # the API's JSON, gzipped
