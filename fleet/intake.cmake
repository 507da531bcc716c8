# The intake: the SQLite catalog, SHA-256 of every download.
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(linkhub_fleet PRIVATE SQLite::SQLite3 OpenSSL::Crypto)
# branches --json and status --json.
find_package(nlohmann_json REQUIRED)
target_link_libraries(linkhub_fleet PRIVATE nlohmann_json::nlohmann_json)
