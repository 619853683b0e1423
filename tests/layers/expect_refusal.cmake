# Configures the fixture with its upward link and passes only when that
# configure step fails with the layer check's own message: a configure that
# fails for any other reason, or a check that only speaks and lets it pass,
# fails the test. Run with cmake -P; FIXTURE, BINARY, MODULE and MESSAGE set.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${BINARY} -DQUOR_LAYERS_MODULE=${MODULE} -DQUOR_LINK_UP=ON
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "the upward link passed the configure step:\n${out}${err}")
endif()
string(FIND "${out}${err}" "${MESSAGE}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the configure step failed without \"${MESSAGE}\":\n${out}${err}")
endif()
