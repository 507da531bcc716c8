# The collector's FTP operations, against every test server.
linkhub_add_test(fleet_ftp_tests FtpTakeTest.cpp LINK linkhub_transfer LABELS ftp fleet TIMEOUT 180)
linkhub_add_test(fleet_catalog_tests CatalogTest.cpp LINK linkhub_fleet LABELS unit fleet)
find_package(SQLite3 REQUIRED)
target_link_libraries(fleet_catalog_tests PRIVATE SQLite::SQLite3)
# The intake against a real FTP server, with a stand-in archive check.
linkhub_add_test(fleet_intake_tests IntakeTest.cpp LINK linkhub_fleet LABELS ftp fleet TIMEOUT 300)
linkhub_add_test(fleet_config_tests FleetConfigTest.cpp LINK linkhub_fleet LABELS unit fleet)
# The program against a real FTP server, with archives from the real archiver
# and hostile ones written byte by byte (ZipCraft.hpp).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
linkhub_add_test(fleet_program_tests FleetProgramTest.cpp LINK linkhub_store LABELS ftp fleet TIMEOUT 300)
target_link_libraries(fleet_program_tests PRIVATE nlohmann_json::nlohmann_json linkhub_transfer OpenSSL::Crypto ZLIB::ZLIB
  BZip2::BZip2)
target_compile_definitions(fleet_program_tests PRIVATE LINKHUB_PACK_PROGRAM="$<TARGET_FILE:linkhub-pack>"
  LINKHUB_FLEET_PROGRAM="$<TARGET_FILE:linkhub-fleet>")
add_dependencies(fleet_program_tests linkhub-pack linkhub-fleet)
# The collector end to end beside real agents, and killed at random points
# (tests/e2e/test_fleet.py, with the agents' harness).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME e2e_fleet
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_fleet
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
set_tests_properties(e2e_fleet PROPERTIES
  TIMEOUT 900 LABELS "e2e;fleet"
  ENVIRONMENT "LINKHUB_BUILD_DIR=${CMAKE_BINARY_DIR};LINKHUB_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
linkhub_add_test(fleet_reverify_tests ReverifyTest.cpp LINK linkhub_fleet LABELS unit fleet)
linkhub_add_test(fleet_prune_tests PruneTest.cpp LINK linkhub_fleet LABELS unit fleet)
