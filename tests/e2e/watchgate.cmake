# watchgate keeping the other daemons of one installation alive, all run by the
# built-in service manager.
talvo_test(watchgate_e2e_tests LABEL e2e TIMEOUT 600 COST 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WatchgateTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport)
target_compile_definitions(watchgate_e2e_tests PRIVATE WATCHGATE_PROGRAM="$<TARGET_FILE:watchgate>"
  RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>")
add_dependencies(watchgate_e2e_tests watchgate relaygate)
# modemgate's half runs once that program is built here, on the fake modem.
if(TARGET modemgate)
  find_package(nlohmann_json REQUIRED)
  target_compile_definitions(watchgate_e2e_tests PRIVATE MODEMGATE_PROGRAM="$<TARGET_FILE:modemgate>"
    FAKE_MODEM_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/modem/fakemodem.py")
  target_include_directories(watchgate_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(watchgate_e2e_tests PRIVATE nlohmann_json::nlohmann_json)
  add_dependencies(watchgate_e2e_tests modemgate)
endif()
