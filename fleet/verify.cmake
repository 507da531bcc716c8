# The archive verifier: AES from libcrypto, deflate from zlib, bzip2 from libbz2.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
target_link_libraries(linkhub_fleet PRIVATE OpenSSL::Crypto ZLIB::ZLIB BZip2::BZip2)
