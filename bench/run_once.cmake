# Runs one bench as a test: cmake -P run_once.cmake <data folder> <bench> [args...].
# The bench gets a fresh user data folder of its own, removed afterwards, and
# prints its figures as it does by hand; ending with a signal or a non-zero
# status fails the test.
set(first 0)
foreach(i RANGE ${CMAKE_ARGC})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
    break()
  endif()
endforeach()
math(EXPR last "${CMAKE_ARGC} - 1")
set(data "${CMAKE_ARGV${first}}")
math(EXPR first "${first} + 1")
set(command)
foreach(i RANGE ${first} ${last})
  list(APPEND command "${CMAKE_ARGV${i}}")
endforeach()

file(REMOVE_RECURSE "${data}")
file(MAKE_DIRECTORY "${data}")
set(ENV{VNT_USER_DATA_DIR} "${data}")
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND ${command} RESULT_VARIABLE status)
file(REMOVE_RECURSE "${data}")
if(NOT status STREQUAL "0")
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown} ended with: ${status}")
endif()
