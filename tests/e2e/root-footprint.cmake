# What root does to an installation, watched under strace (Debian's), and names
# planted where another account may write. Label "faults": CI runs a few planting
# cases (TALVO_FAULTS_PLANTS), a manual run every one.
talvo_installing_test(root_footprint_tests LABEL faults TIMEOUT 3600 COST 100
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RootFootprintTest.cpp ${CMAKE_CURRENT_LIST_DIR}/RootTrace.cpp
  LIBS talvo_core talvo_testsupport)
