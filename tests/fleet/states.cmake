# Branch states on a clock the test holds; alerts to a local HTTP receiver.
linkhub_add_test(fleet_state_test BranchStateTest.cpp LINK linkhub_fleet LABELS unit fleet)
linkhub_add_test(fleet_alerts_test AlertsTest.cpp LINK linkhub_fleet LABELS unit fleet TIMEOUT 120)
find_package(nlohmann_json REQUIRED)
target_link_libraries(fleet_alerts_test PRIVATE nlohmann_json::nlohmann_json)
# The listing's facts of uploads in progress, against a real FTP server.
linkhub_add_test(fleet_upload_watch_test UploadWatchTest.cpp LINK linkhub_fleet LABELS ftp fleet TIMEOUT 120)
