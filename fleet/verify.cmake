# The archive verifier: AES from libcrypto, CRC-32 from zlib, bzip2 from libbz2.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
target_link_libraries(linkhub_fleet PRIVATE OpenSSL::Crypto ZLIB::ZLIB BZip2::BZip2)
# Inflate from ISA-L: at about twice zlib's speed, deflate archives are
# verified in well under the CPU time 7z takes to test them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(linkhub_fleet PRIVATE PkgConfig::LIBISAL)
