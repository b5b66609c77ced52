# The build date as the banner shows it, in the compiler's __DATE__ form
# ("Jan  5 2024": the day of the month padded with a blank), from the UTC
# time of SOURCE_DATE_EPOCH when it is set, or of now.
function(cleaner_build_date out)
  string(TIMESTAMP month "%b" UTC)
  string(TIMESTAMP day "%d" UTC)
  string(TIMESTAMP year "%Y" UTC)
  string(REGEX REPLACE "^0" " " day "${day}")
  set(${out} "${month} ${day} ${year}" PARENT_SCOPE)
endfunction()
