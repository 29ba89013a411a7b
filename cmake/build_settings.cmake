# Writes OUTPUT, a C++ file defining the ten build settings that
# tf::version::BuiltSettings() returns, from the git checkout in SOURCE_DIR.
#
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cc> -P build_settings.cmake
#
# Runs on every build, so a new commit or a change to the tree's dirty state
# shows up without re-running CMake. OUTPUT is rewritten only when its text
# changed; since it holds the build time in seconds, that is nearly every
# build, which then recompiles this one file. Outside a git checkout, or without git,
# every setting is empty and the build still succeeds.

if(NOT DEFINED SOURCE_DIR OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "build_settings.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()

set(names sourceControl version commitHash commitShort numCommitsAfterTag
          isDirty buildTime buildUser buildSudoUser buildHost)
foreach(name IN LISTS names)
  set(value_${name} "")
endforeach()

# Runs git in SOURCE_DIR; out is its trimmed standard output, or empty when
# git failed. Optional locks are off so that reading the status never writes
# the index of a checkout someone else is working in.
function(tf_git out)
  execute_process(
    COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" ${ARGN}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE text
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

find_program(GIT NAMES git)
set(in_checkout FALSE)
if(GIT)
  tf_git(top rev-parse --show-toplevel)
  if(NOT top STREQUAL "")
    # Only this project's own checkout counts: a source tree unpacked inside
    # some other repository (a versioned home directory, say) must not
    # report that repository's commits.
    file(REAL_PATH "${top}" top_real)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(top_real STREQUAL source_real)
      set(in_checkout TRUE)
    endif()
  endif()
endif()

if(in_checkout)
  set(value_sourceControl "git")

  tf_git(value_version describe --tags --abbrev=0)
  if(NOT value_version STREQUAL "")
    tf_git(value_numCommitsAfterTag rev-list --count "${value_version}..HEAD")
  endif()

  tf_git(value_commitHash rev-parse HEAD)
  tf_git(value_commitShort rev-parse --short HEAD)

  # Modified, staged and untracked files that are not ignored all count.
  tf_git(status status --porcelain --untracked-files=normal)
  if(status STREQUAL "")
    set(value_isDirty "0")
  else()
    set(value_isDirty "1")
  endif()

  # Honours SOURCE_DATE_EPOCH for reproducible builds.
  string(TIMESTAMP value_buildTime "%s" UTC)

  execute_process(COMMAND id -un
    RESULT_VARIABLE rc OUTPUT_VARIABLE value_buildUser
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR value_buildUser STREQUAL "")
    set(value_buildUser "$ENV{USER}")
  endif()
  set(value_buildSudoUser "$ENV{SUDO_USER}")
  cmake_host_system_information(RESULT value_buildHost QUERY HOSTNAME)
endif()

# Renders text as the body of a C++ string literal. Printable ASCII stays as
# it is, except the characters that need escaping; every other byte becomes a
# three-digit octal escape, which (unlike \x) cannot swallow a following
# digit. Working on the hex dump keeps CMake's list separator out of the way.
function(tf_cxx_escape out text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" len)
  set(result "")
  set(i 0)
  while(i LESS len)
    string(SUBSTRING "${hex}" ${i} 2 pair)
    math(EXPR code "0x${pair}")
    if(code GREATER_EQUAL 32 AND code LESS 127 AND NOT code EQUAL 34
       AND NOT code EQUAL 59 AND NOT code EQUAL 63 AND NOT code EQUAL 92)
      string(ASCII ${code} char)
      string(APPEND result "${char}")
    else()
      math(EXPR d1 "${code} / 64")
      math(EXPR d2 "(${code} / 8) % 8")
      math(EXPR d3 "${code} % 8")
      string(APPEND result "\\${d1}${d2}${d3}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(content "// Generated on every build from git; do not edit.\n")
string(APPEND content "namespace tf::version::settings {\n")
foreach(name IN LISTS names)
  tf_cxx_escape(escaped "${value_${name}}")
  string(APPEND content "extern const char ${name}[] = \"${escaped}\";\n")
endforeach()
string(APPEND content "}  // namespace tf::version::settings\n")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
