# modemgate started and stopped by the built-in service manager on a temporary
# installation whose COM7 is the fake modem (Debian's python3-gammu).
find_package(nlohmann_json REQUIRED)
talvo_test(modemgate_e2e_tests LABEL e2e TIMEOUT 300 COST 45
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModemgateLifecycleTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport nlohmann_json::nlohmann_json
  ENVIRONMENT TZ=UTC)
target_compile_definitions(modemgate_e2e_tests PRIVATE MODEMGATE_PROGRAM="$<TARGET_FILE:modemgate>"
  FAKE_MODEM_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/modem/fakemodem.py")
target_include_directories(modemgate_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(modemgate_e2e_tests modemgate)
