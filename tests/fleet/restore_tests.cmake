# Scheduled restore tests: the choice of branches and the schedule on a clock
# the test moves; the rounds themselves, and `restore-test`, on the test MariaDB.
linkhub_add_test(fleet_restore_choice_test RestoreChoiceTest.cpp LINK linkhub_fleet LABELS unit fleet)
linkhub_add_test(fleet_restore_round_test RestoreRoundTest.cpp LINK linkhub_fleet linkhub_core LABELS mariadb fleet
  TIMEOUT 300)
target_link_libraries(fleet_restore_round_test PRIVATE PkgConfig::MARIADB nlohmann_json::nlohmann_json)
target_compile_definitions(fleet_restore_round_test PRIVATE LINKHUB_PACK_PROGRAM="$<TARGET_FILE:linkhub-pack>"
  LINKHUB_FLEET_PROGRAM="$<TARGET_FILE:linkhub-fleet>")
add_dependencies(fleet_restore_round_test linkhub-pack linkhub-fleet)
