# What root does to an installation, watched under strace (Debian's), and names
# planted where another account may write. Label "faults": CI runs a few planting
# cases (TALVO_FAULTS_PLANTS), a manual run every one.
talvo_installing_test(root_footprint_tests LABEL faults TIMEOUT 3600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RootFootprintTest.cpp ${CMAKE_CURRENT_LIST_DIR}/RootTrace.cpp
  LIBS talvo_core talvo_testsupport)
# The built-in service manager's start, stop and status as a root command runs them.
add_executable(service_control_tool ${CMAKE_CURRENT_LIST_DIR}/ServiceControlTool.cpp)
target_compile_options(service_control_tool PRIVATE ${TALVO_WARNINGS})
target_link_libraries(service_control_tool PRIVATE talvo_core)
target_compile_definitions(root_footprint_tests PRIVATE SERVICE_CONTROL_PROGRAM="$<TARGET_FILE:service_control_tool>")
add_dependencies(root_footprint_tests service_control_tool)
