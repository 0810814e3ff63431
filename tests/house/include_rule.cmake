# Fails when a file under src/ includes a header of a folder that
# docs/architecture.md does not allow it to use. Run as
#   cmake -DSRC=<src folder> -P include_rule.cmake
# The table is the one on that page; a new direction is written there first.

cmake_minimum_required(VERSION 3.20)

set(allowed_platform "platform")
set(allowed_json "json;platform")
set(allowed_chat_types "chat_types;json;platform")
set(allowed_config "config;platform")
set(allowed_error "error;config;json;platform")
set(allowed_pipeline "pipeline;chat_types;config;error;platform")
set(allowed_server "server;pipeline;error;config;chat_types;json;platform")
set(allowed_server/chat "server/chat;server;pipeline;error;config;chat_types;json;platform")
set(allowed_main "main;server/chat;server;config;platform")
set(folders platform json chat_types config error pipeline server server/chat main)
# Folders inside another that the table above knows by themselves: a file or
# header there belongs to them, not to the folder around them.
set(own_folders server/chat)
# Inside platform/, by the folder of the file: the helpers at its top use only
# each other, the log facility and the HTTP text only those, the server and
# the client may log, and they do not know each other.
set(allowed_inner_platform "platform")
set(allowed_inner_platform/log "platform;platform/log")
set(allowed_inner_platform/http "platform;platform/http")
set(allowed_inner_platform/http/client "platform;platform/log;platform/http;platform/http/client")
set(allowed_inner_platform/http/server "platform;platform/log;platform/http;platform/http/server")
set(inner_folders platform platform/log platform/http platform/http/client platform/http/server)

if(NOT DEFINED SRC OR NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "SRC must name the src folder (got '${SRC}')")
endif()

set(checked 0)
set(faults "")
file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cc")
# The folder of the table that a path below src/ belongs to.
function(table_folder path out)
  string(REGEX MATCH "^[^/]+" found "${path}")
  foreach(own IN LISTS own_folders)
    if(path MATCHES "^${own}/")
      set(found "${own}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(source IN LISTS sources)
  table_folder("${source}" folder)
  if(NOT folder IN_LIST folders)
    string(APPEND faults "\n  ${source}: a folder that the table does not know")
    continue()
  endif()
  file(STRINGS "${SRC}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    # A header of the project is named from src/, as "folder/name.h"; angle
    # brackets are accepted too, so that spelling cannot slip past.
    if(NOT line MATCHES "include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(NOT header MATCHES "/")
      continue()  # beside the including file, or a system header such as <string>
    endif()
    table_folder("${header}" target)
    if(NOT target IN_LIST folders)
      continue()  # a library's header, e.g. <boost/asio.hpp>
    endif()
    math(EXPR checked "${checked} + 1")
    if(NOT target IN_LIST allowed_${folder})
      string(APPEND faults "\n  ${source} includes ${header}: ${folder}/ may not use ${target}/")
    elseif(folder STREQUAL "platform" AND target STREQUAL "platform")
      get_filename_component(from "${source}" DIRECTORY)
      get_filename_component(to "${header}" DIRECTORY)
      if(NOT from IN_LIST inner_folders)
        string(APPEND faults "\n  ${source}: a folder of platform/ that the table does not know")
      elseif(NOT to IN_LIST allowed_inner_${from})
        string(APPEND faults "\n  ${source} includes ${header}: ${from}/ may not use ${to}/")
      endif()
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no include of a project header found under ${SRC}")
endif()
if(faults)
  message(FATAL_ERROR "includes against the folder rule of docs/architecture.md:${faults}")
endif()
message(STATUS "${checked} includes follow the folder rule")
