# Restoring archives: libzip reads the stored ZIP (WinZip AES, deflate, bzip2).
target_link_libraries(linkhub_fleet PRIVATE PkgConfig::LIBZIP)
