# The banner's build date for commits of known dates: cmake -P this file.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/build_date.cmake)

set(failures 0)
foreach(row
    "1704412800|Jan  5 2024"  # 2024-01-05 00:00:00 UTC
    "1705363199|Jan 15 2024"  # 2024-01-15 23:59:59 UTC
    "1735689599|Dec 31 2024") # 2024-12-31 23:59:59 UTC
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 epoch)
  list(GET fields 1 expected)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  cleaner_build_date(date)
  if(NOT date STREQUAL expected)
    message(SEND_ERROR "SOURCE_DATE_EPOCH ${epoch}: \"${date}\", expected \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures EQUAL 0)
  message(STATUS "every build date as the compiler writes __DATE__")
endif()
