# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md (Keep a Changelog) in the form of a Debian changelog,
# the form a native package's /usr/share/doc/PACKAGE/changelog.gz has. Each
# release becomes an entry, its kinds of change (Added, Changed, ...) top
# bullets, and its items bullets under them, rewrapped to fit 80 columns.
# "Unreleased" becomes an entry VERSION+unreleased for distribution
# UNRELEASED, dated by SOURCE_DATE_EPOCH when set, else today.
#
# usage: cmake -DINPUT=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=doubler
#              -DVERSION=1.0.0 "-DMAINTAINER=Name <address>" -P debian-changelog.cmake

# Day of the week for a date, as Debian's RFC 2822 dates need it (Zeller).
function(day_of_week year month day result)
  if(month LESS 3)
    math(EXPR month "${month} + 12")
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR index "(${day} + (13 * (${month} + 1)) / 5 + ${year} + ${year} / 4 - ${year} / 100 + ${year} / 400) % 7")
  set(names Sat Sun Mon Tue Wed Thu Fri)
  list(GET names ${index} name)
  set(${result} ${name} PARENT_SCOPE)
endfunction()

# "2026-12-22" as "Tue, 22 Dec 2026 00:00:00 +0000".
function(debian_date iso result)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" matched "${iso}")
  if(NOT matched)
    message(FATAL_ERROR "${INPUT}: '${iso}' is not a date of the form YYYY-MM-DD")
  endif()
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  day_of_week(${year} ${month} ${day} weekday)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  set(${result} "${weekday}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# Appends `text` to `out`, wrapped at 78 columns, the first line after
# `first`, the others after as many blanks.
function(append_wrapped out first text)
  string(LENGTH "${first}" indent_length)
  string(REPEAT " " ${indent_length} indent)
  string(REGEX REPLACE "[ \t\n]+" ";" words "${text}")
  set(line "${first}")
  set(line_has_word FALSE)
  set(wrapped "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line_has_word AND length GREATER 78)
      string(APPEND wrapped "${line}\n")
      set(line "${indent}${word}")
    elseif(line_has_word)
      string(APPEND line " ${word}")
    else()
      string(APPEND line "${word}")
    endif()
    set(line_has_word TRUE)
  endforeach()
  set(${out} "${${out}}${wrapped}${line}\n" PARENT_SCOPE)
endfunction()

# Lines as a list: semicolons and square brackets, which a CMake list
# treats specially, stand in for themselves as placeholders until the end.
file(READ "${INPUT}" text)
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<open>" text "${text}")
string(REPLACE "]" "<close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(result "")
set(entry_open FALSE)
set(item "")
set(trailer "")

macro(finish_item)
  if(NOT item STREQUAL "")
    append_wrapped(result "    - " "${item}")
    set(item "")
  endif()
endmacro()

macro(finish_entry)
  finish_item()
  if(entry_open)
    string(APPEND result "\n${trailer}")
    set(entry_open FALSE)
  endif()
endmacro()

# Opens the entry for `version` in `distribution`, dated `iso_date`.
macro(start_entry version distribution iso_date)
  finish_entry()
  debian_date(${iso_date} date)
  if(NOT result STREQUAL "")
    string(APPEND result "\n")
  endif()
  string(APPEND result "${PACKAGE} (${version}) ${distribution}; urgency=medium\n")
  set(trailer " -- ${MAINTAINER}  ${date}\n")
  set(entry_open TRUE)
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## <open>Unreleased<close>")
    string(TIMESTAMP today "%Y-%m-%d" UTC)
    start_entry("${VERSION}+unreleased" UNRELEASED ${today})
  elseif(line MATCHES "^## <open>(.+)<close> - ([0-9-]+)")
    start_entry("${CMAKE_MATCH_1}" unstable ${CMAKE_MATCH_2})
  elseif(NOT entry_open)
    # The title and the introduction above the first release.
  elseif(line MATCHES "^### (.+)")
    finish_item()
    string(APPEND result "\n  * ${CMAKE_MATCH_1}:\n")
  elseif(line MATCHES "^- (.*)")
    finish_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +(.*)" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    finish_item()
  else()
    message(FATAL_ERROR "${INPUT}: cannot place this line in a Debian changelog: ${line}")
  endif()
endforeach()
finish_entry()

string(REPLACE "<semicolon>" ";" result "${result}")
string(REPLACE "<open>" "[" result "${result}")
string(REPLACE "<close>" "]" result "${result}")
file(WRITE "${OUTPUT}" "${result}")
