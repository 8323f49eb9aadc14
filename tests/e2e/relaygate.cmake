# relaygate started and stopped by the built-in service manager on a fresh installation.
talvo_test(relaygate_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RelaygateLifecycleTest.cpp
  LIBS talvo_core talvo_data_testsupport talvo_testsupport)
target_compile_definitions(relaygate_e2e_tests PRIVATE RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>")
add_dependencies(relaygate_e2e_tests relaygate)
