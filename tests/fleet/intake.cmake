# The collector's FTP operations, against every test server.
linkhub_add_test(fleet_ftp_tests FtpTakeTest.cpp LINK linkhub_transfer LABELS ftp fleet TIMEOUT 180)
linkhub_add_test(fleet_catalog_tests CatalogTest.cpp LINK linkhub_fleet LABELS unit fleet)
find_package(SQLite3 REQUIRED)
target_link_libraries(fleet_catalog_tests PRIVATE SQLite::SQLite3)
