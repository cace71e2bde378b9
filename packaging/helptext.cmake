# Writes what PROGRAM prints for OPTION (its help) into OUTPUT; fails when
# the program does.
execute_process(COMMAND ${PROGRAM} ${OPTION} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} ${OPTION} failed: ${status}")
endif()
