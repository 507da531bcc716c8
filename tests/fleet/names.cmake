linkhub_add_test(fleet_names_test NamesTest.cpp LINK linkhub_fleet LABELS unit fleet)
