# The page, the JSON API, /metrics and the access rules against `linkhub-fleet
# serve` on 127.0.0.1 (tests/fleet/web/test_web.py), and the page in a real
# headless Chromium (test_browser.py). Debian's Python runs them: selenium
# comes from python3-selenium.
find_program(LINKHUB_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
foreach(suite web browser)
  add_test(NAME fleet_${suite}
    COMMAND ${LINKHUB_DEBIAN_PYTHON} -m unittest -v test_${suite}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/web)
  set_tests_properties(fleet_${suite} PROPERTIES
    TIMEOUT 300 LABELS "${suite};fleet"
    ENVIRONMENT "LINKHUB_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
# The listener rules, the users file, the login brake and escaping, in process.
linkhub_add_test(fleet_web_access_test WebAccessTest.cpp LINK linkhub_fleet LABELS unit fleet)
