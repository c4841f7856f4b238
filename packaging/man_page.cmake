# Turns one scdoc page into roff and its compressed copy (OUTPUT.gz). Run as
#   cmake -DSCDOC=... -DINPUT=page.1.scd -DOUTPUT=page.1 -DEPOCH=... -P man_page.cmake
# SOURCE_DATE_EPOCH fixes the date in the page footer to the release date, so
# the same sources give the same page.

set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
execute_process(COMMAND "${SCDOC}"
  INPUT_FILE "${INPUT}" OUTPUT_VARIABLE roff RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()

# scdoc switches hyphenation off before .TH, and the man macros switch it back
# on in .TH; without this, paths and option names get split at line ends.
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
file(WRITE "${OUTPUT}" "${roff}")

set(INPUT "${OUTPUT}")
set(OUTPUT "${OUTPUT}.gz")
include(${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)
