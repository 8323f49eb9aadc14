# The help documents on a fresh installation: installed where the console's Help
# menu looks for them.
talvo_test(helpdocs_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpDocsInstallTest.cpp
  LIBS talvo_console_core talvo_testsupport)
target_compile_definitions(helpdocs_e2e_tests PRIVATE
  TALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TALVO_BUILD_DIR="${PROJECT_BINARY_DIR}")
# install-appdir installs every program, so all of them must be built.
foreach(dep help_docs talvo-settings-defaults relaygate modemgate watchgate talvodesk)
  if(TARGET ${dep})
    add_dependencies(helpdocs_e2e_tests ${dep})
  endif()
endforeach()
