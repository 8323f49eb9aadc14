# The help documents on a fresh installation: installed where the console's Help
# menu looks for them.
talvo_installing_test(helpdocs_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpDocsInstallTest.cpp
  LIBS talvo_console_core talvo_testsupport)
