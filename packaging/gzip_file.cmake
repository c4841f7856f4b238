# Compresses one file as Debian wants it shipped: maximum compression, without
# the original name and time stamp, so the same input gives the same bytes.
# Run as  cmake -DINPUT=file -DOUTPUT=file.gz -P gzip_file.cmake

execute_process(COMMAND gzip -9 -n -c
  INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${INPUT}")
endif()
