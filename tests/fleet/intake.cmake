# The collector's FTP operations, against every test server.
linkhub_add_test(fleet_ftp_tests FtpTakeTest.cpp LINK linkhub_transfer LABELS ftp fleet TIMEOUT 180)
linkhub_add_test(fleet_catalog_tests CatalogTest.cpp LINK linkhub_fleet LABELS unit fleet)
find_package(SQLite3 REQUIRED)
target_link_libraries(fleet_catalog_tests PRIVATE SQLite::SQLite3)
# The intake against a real FTP server, with a stand-in archive check.
linkhub_add_test(fleet_intake_tests IntakeTest.cpp LINK linkhub_fleet LABELS ftp fleet TIMEOUT 300)
linkhub_add_test(fleet_config_tests FleetConfigTest.cpp LINK linkhub_fleet LABELS unit fleet)
