# An installation as a member of its group would attack it: the daemons run as the
# installation's service account, and nothing a member plants runs as root.
talvo_installing_test(least_privilege_e2e_tests LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LeastPrivilegeTest.cpp
  LIBS talvo_core talvo_testsupport)
