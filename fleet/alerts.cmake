# Alerts: JSON POSTs and heartbeat pings through libcurl (transfer/Notify),
# whose URL parser also places the heartbeat's /start and /fail.
find_package(CURL REQUIRED)
target_link_libraries(linkhub_fleet PRIVATE CURL::libcurl)
