# The console's tools with the running services: the admin report request mailed by
# relaygate (private dovecot and SMTP sink), the modem states written by modemgate
# (the fake modem).
find_package(nlohmann_json REQUIRED)
talvo_test(console_tools_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleToolsTest.cpp
  LIBS talvo_console_ui talvo_data_testsupport talvo_testsupport talvo_mail nlohmann_json::nlohmann_json
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(console_tools_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>"
  MODEMGATE_PROGRAM="$<TARGET_FILE:modemgate>"
  TALVO_MAIL_PEERS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/mail/mailpeers.py"
  FAKE_MODEM_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/modem/fakemodem.py"
  TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_include_directories(console_tools_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(console_tools_e2e_tests relaygate modemgate)
