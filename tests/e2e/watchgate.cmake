# Test builds of the daemons: the shipped programs' mains with the test seams linked
# in (a daemon that hangs inside a write, a watchdog with short timings). Never installed.
function(talvo_testbuild name main seam)
  add_executable(${name} ${main} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/seams/${seam})
  target_compile_options(${name} PRIVATE ${TALVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()
talvo_testbuild(watchgate_testbuild ${PROJECT_SOURCE_DIR}/watchdog/WatchgateMain.cpp WatchdogTimings.cpp
  talvo_watchdog)
talvo_testbuild(relaygate_testbuild ${PROJECT_SOURCE_DIR}/server/RelaygateMain.cpp HangInAnswer.cpp talvo_server)

# watchgate keeping the other daemons of one installation alive, all run by the
# built-in service manager.
talvo_test(watchgate_e2e_tests LABEL e2e TIMEOUT 600 COST 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WatchgateTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport)
target_compile_definitions(watchgate_e2e_tests PRIVATE WATCHGATE_PROGRAM="$<TARGET_FILE:watchgate_testbuild>"
  RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate_testbuild>" SHIPPED_WATCHGATE="$<TARGET_FILE:watchgate>"
  SHIPPED_RELAYGATE="$<TARGET_FILE:relaygate>")
add_dependencies(watchgate_e2e_tests watchgate_testbuild relaygate_testbuild watchgate relaygate)
# modemgate's half runs once that program is built here, on the fake modem.
if(TARGET modemgate)
  talvo_testbuild(modemgate_testbuild ${PROJECT_SOURCE_DIR}/modem/ModemgateMain.cpp HangInAnswer.cpp
    talvo_modemgate)
  find_package(nlohmann_json REQUIRED)
  target_compile_definitions(watchgate_e2e_tests PRIVATE MODEMGATE_PROGRAM="$<TARGET_FILE:modemgate_testbuild>"
    SHIPPED_MODEMGATE="$<TARGET_FILE:modemgate>"
    FAKE_MODEM_SCRIPT="${PROJECT_SOURCE_DIR}/tests/peers/modem/fakemodem.py")
  target_include_directories(watchgate_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(watchgate_e2e_tests PRIVATE nlohmann_json::nlohmann_json)
  add_dependencies(watchgate_e2e_tests modemgate_testbuild modemgate)
endif()
