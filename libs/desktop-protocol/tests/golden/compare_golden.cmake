# Fails when the stored golden frames differ from what the writers give now.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE fresh RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "desktop_golden_frames failed (${rc})")
endif()
file(READ ${STORED} stored)
if(NOT fresh STREQUAL stored)
  message(FATAL_ERROR "stale golden frames: run desktop_golden_frames > ${STORED}")
endif()
