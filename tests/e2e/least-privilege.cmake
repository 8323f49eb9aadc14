# An installation as a member of its group would attack it: the daemons run as the
# installation's service account, and nothing a member plants runs as root.
talvo_test(least_privilege_e2e_tests LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LeastPrivilegeTest.cpp
  LIBS talvo_core talvo_testsupport)
target_compile_definitions(least_privilege_e2e_tests PRIVATE
  TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TALVO_BUILD_DIR="${PROJECT_BINARY_DIR}")
# install-appdir installs every program, so all of them must be built.
foreach(dep help_docs talvo-settings-defaults relaygate modemgate watchgate talvodesk)
  if(TARGET ${dep})
    add_dependencies(least_privilege_e2e_tests ${dep})
  endif()
endforeach()
