# The road of one e-mail through relaygate with the Exchange connection type,
# against the fake EWS server.
find_package(nlohmann_json REQUIRED)
talvo_test(relaygate_exchange_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExchangeRoadTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport talvo_mail nlohmann_json::nlohmann_json)
target_compile_definitions(relaygate_exchange_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>"
  TALVO_FAKE_EWS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/ews/fake_ews.py"
  TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(relaygate_exchange_e2e_tests relaygate)
