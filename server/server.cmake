# The SMS server: the service as a library (the tests drive it in-process) and the
# relaygate program over it.
talvo_library(talvo_server
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/MailIntake.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SendQueue.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/PendingCloses.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/TalvoService.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ServiceSteps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Replies.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/WatchdogHandshake.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SmsAcceptance.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/QueryRequests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/DeliveryReports.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/AdminCommands.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/AdminNotify.cpp
  LIBS talvo_core talvo_data talvo_messages talvo_gateway talvo_mail)

talvo_program(relaygate
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/RelaygateMain.cpp
  LIBS talvo_server)
