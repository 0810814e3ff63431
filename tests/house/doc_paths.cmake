# Fails when docs/*.md or README.md names a file or folder of the checkout
# (a path that starts with one of its top folders, such as src/ or tests/)
# that is not there. Run as
#   cmake -DROOT=<checkout> -P doc_paths.cmake
# A path may end in a wildcard ("tests/fuzz/fuzz_*"); then something must match it.

cmake_minimum_required(VERSION 3.20)

set(folders src tests bench scripts config docs)

if(NOT DEFINED ROOT OR NOT EXISTS "${ROOT}/README.md")
  message(FATAL_ERROR "ROOT must name the checkout (got '${ROOT}')")
endif()

list(JOIN folders "|" folder_choice)
# A path starts a word: not right after a letter, a digit or another part of
# a path, so that "build/tests/x" and "https://host/src/x" name nothing here.
set(path_pattern "(^|[^A-Za-z0-9_./-])(${folder_choice})/[A-Za-z0-9_./*-]*")

set(checked 0)
set(faults "")
file(GLOB pages "${ROOT}/docs/*.md")
list(APPEND pages "${ROOT}/README.md")
foreach(page IN LISTS pages)
  file(RELATIVE_PATH page_name "${ROOT}" "${page}")
  file(READ "${page}" text)
  string(REGEX MATCHALL "${path_pattern}" found "${text}")
  foreach(match IN LISTS found)
    string(REGEX REPLACE "^[^A-Za-z0-9_./-]" "" path "${match}")
    string(REGEX REPLACE "\\.+$" "" path "${path}")  # a sentence's full stop
    math(EXPR checked "${checked} + 1")
    if(path MATCHES "\\*")
      file(GLOB matching "${ROOT}/${path}")
      if(NOT matching)
        string(APPEND faults "\n  ${page_name}: ${path} matches nothing")
      endif()
    elseif(NOT EXISTS "${ROOT}/${path}")
      string(APPEND faults "\n  ${page_name}: ${path}")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no path found in docs/*.md or README.md")
endif()
if(faults)
  message(FATAL_ERROR "paths named in the docs that the checkout does not have:${faults}")
endif()
message(STATUS "${checked} paths named in the docs exist")
