# An installation as a member of its group would attack it: the daemons run as the
# installation's service account, and nothing a member plants runs as root. The
# modem driver's part runs against the fake modem (Debian's python3-gammu).
find_package(nlohmann_json REQUIRED)
talvo_installing_test(least_privilege_e2e_tests LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LeastPrivilegeTest.cpp
  LIBS talvo_core talvo_testsupport nlohmann_json::nlohmann_json)
target_compile_definitions(least_privilege_e2e_tests PRIVATE
  FAKE_MODEM_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/modem/fakemodem.py")
