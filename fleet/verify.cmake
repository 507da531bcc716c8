# The archive verifier: AES from libcrypto, CRC-32 (and inflate, below) from ISA-L; bzip2 is its own
# (Bzip2Decode.cpp), libbz2 stays the archiver's and the tests' reference.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
target_link_libraries(linkhub_fleet PRIVATE OpenSSL::Crypto ZLIB::ZLIB)
# Inflate from ISA-L: at about twice zlib's speed, deflate archives are
# verified in well under the CPU time 7z takes to test them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(linkhub_fleet PRIVATE PkgConfig::LIBISAL)
