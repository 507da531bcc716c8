# The archive verifier and the piece-by-piece packet scan it relies on.
linkhub_add_test(fleet_packet_scan_test PacketScanTest.cpp LINK linkhub_store LABELS unit fleet)
target_link_libraries(fleet_packet_scan_test PRIVATE nlohmann_json::nlohmann_json)

find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
linkhub_add_test(fleet_verify_test ArchiveVerifyTest.cpp LINK linkhub_fleet LABELS unit fleet)
target_link_libraries(fleet_verify_test PRIVATE OpenSSL::Crypto ZLIB::ZLIB BZip2::BZip2)
target_compile_definitions(fleet_verify_test PRIVATE LINKHUB_PACK_PROGRAM="$<TARGET_FILE:linkhub-pack>")
add_dependencies(fleet_verify_test linkhub-pack)

# The verifier's own bzip2 decoder, against libbz2 and the archiver's blocks.
linkhub_add_test(fleet_bzip2_decode_test Bzip2DecodeTest.cpp LINK linkhub_fleet linkhub_pack LABELS unit fleet)
target_link_libraries(fleet_bzip2_decode_test PRIVATE BZip2::BZip2)
