linkhub_add_test(fleet_retention_test RetentionTest.cpp LINK linkhub_fleet LABELS unit fleet)
# Restoring into a directory, from real archives of linkhub-pack and libzip-made hostile ones.
linkhub_add_test(fleet_restore_dir_test RestoreDirTest.cpp LINK linkhub_fleet LABELS unit fleet)
target_link_libraries(fleet_restore_dir_test PRIVATE PkgConfig::LIBZIP)
target_compile_definitions(fleet_restore_dir_test PRIVATE LINKHUB_PACK_PROGRAM="$<TARGET_FILE:linkhub-pack>")
add_dependencies(fleet_restore_dir_test linkhub-pack)
# The round trip through the agent's export, linkhub-pack and the restore, on the test MariaDB.
linkhub_add_test(fleet_restore_mysql_test RestoreMysqlTest.cpp LINK linkhub_fleet linkhub_core LABELS mariadb fleet
  TIMEOUT 300)
target_link_libraries(fleet_restore_mysql_test PRIVATE PkgConfig::MARIADB)
target_compile_definitions(fleet_restore_mysql_test PRIVATE LINKHUB_PACK_PROGRAM="$<TARGET_FILE:linkhub-pack>")
add_dependencies(fleet_restore_mysql_test linkhub-pack)
