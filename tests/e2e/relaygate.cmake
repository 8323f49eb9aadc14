# relaygate started and stopped by the built-in service manager on a fresh installation.
talvo_test(relaygate_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RelaygateLifecycleTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport)
target_compile_definitions(relaygate_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>")
add_dependencies(relaygate_e2e_tests relaygate)

# The road of one e-mail: the real relaygate against the private dovecot and SMTP
# sink and the fake gateway program.
find_package(nlohmann_json REQUIRED)
talvo_test(relaygate_road_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RoadTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport talvo_mail nlohmann_json::nlohmann_json)
target_compile_definitions(relaygate_road_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>"
  FAKE_GATEWAY_PROGRAM="$<TARGET_FILE:fake_gateway>"
  TALVO_MAIL_PEERS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/mail/mailpeers.py"
  TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(relaygate_road_e2e_tests relaygate fake_gateway)
