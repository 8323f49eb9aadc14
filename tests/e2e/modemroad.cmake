# The modem road: the real relaygate and modemgate of one installation, the private
# mail peers and the fake modem (Debian's python3-gammu).
find_package(nlohmann_json REQUIRED)
talvo_test(modem_road_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModemRoadTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport talvo_mail nlohmann_json::nlohmann_json)
target_compile_definitions(modem_road_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>"
  MODEMGATE_PROGRAM="$<TARGET_FILE:modemgate>"
  FAKE_GATEWAY_PROGRAM="$<TARGET_FILE:fake_gateway>"
  FAKE_MODEM_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/modem/fakemodem.py"
  TALVO_MAIL_PEERS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/mail/mailpeers.py"
  TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(modem_road_e2e_tests relaygate modemgate fake_gateway)
