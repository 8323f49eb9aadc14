# relaygate as an administrator runs it: command line, signals, a missing
# installation, and a fresh installation run by an unprivileged member of its group.
talvo_installing_test(relaygate_operating_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RelaygateOperatingTest.cpp
  LIBS talvo_core talvo_testsupport)
target_compile_definitions(relaygate_operating_e2e_tests PRIVATE
  RELAYGATE_PROGRAM="$<TARGET_FILE:relaygate>")
