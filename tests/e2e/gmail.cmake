# relaygate with the Gmail connection type: the fake Google endpoints and the
# private dovecot checking XOAUTH2 logins against them.
find_package(nlohmann_json REQUIRED)
talvo_test(relaygate_gmail_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GmailRoadTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport talvo_mail nlohmann_json::nlohmann_json)
target_compile_definitions(relaygate_gmail_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>"
  TALVO_MAIL_PEERS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/mail/mailpeers.py"
  TALVO_FAKE_GOOGLE_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/oauth/fakegoogle.py")
add_dependencies(relaygate_gmail_e2e_tests relaygate)
