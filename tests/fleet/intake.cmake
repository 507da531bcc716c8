# The collector's FTP operations, against every test server.
linkhub_add_test(fleet_ftp_tests FtpTakeTest.cpp LINK linkhub_transfer LABELS ftp fleet TIMEOUT 180)
