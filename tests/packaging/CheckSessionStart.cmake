# Installs the session-start files into a staging folder and checks what a desktop and systemd
# will read from them. Run as a test:
#   cmake -DBUILD_DIR=<build> -DSTAGING=<folder> -DPREFIX=<prefix> -DSYSCONFDIR=<full sysconfdir>
#         [-DDESKTOP_FILE_VALIDATE=<program>] [-DSYSTEMD_ANALYZE=<program>] -P CheckSessionStart.cmake
foreach(variable BUILD_DIR STAGING PREFIX SYSCONFDIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGING}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGING}
                        ${CMAKE_COMMAND} --install ${BUILD_DIR} --component session
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install of the session files failed:\n${output}")
endif()

set(failures "")
function(expect_line file line)
  file(STRINGS "${file}" lines)
  list(FIND lines "${line}" at)
  if(at EQUAL -1)
    set(failures "${failures}\n${file}: no line \"${line}\"" PARENT_SCOPE)
  endif()
endfunction()

set(autostart "${STAGING}${SYSCONFDIR}/xdg/autostart/velkor-agent.desktop")
set(application "${STAGING}${PREFIX}/share/applications/velkor-agent.desktop")
set(unit "${STAGING}${PREFIX}/lib/systemd/user/velkor-agent.service")
foreach(file ${autostart} ${application} ${unit})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

foreach(entry ${autostart} ${application})
  expect_line("${entry}" "[Desktop Entry]")
  expect_line("${entry}" "Type=Application")
  expect_line("${entry}" "Name=Velkor Agent")
  # The tray application: no --headless.
  expect_line("${entry}" "Exec=${PREFIX}/bin/velkor-agent")
endforeach()
expect_line("${unit}" "ExecStart=${PREFIX}/bin/velkor-agent --headless")
expect_line("${unit}" "Restart=on-failure")
expect_line("${unit}" "WantedBy=default.target")
# Enabled only by the user: nothing links the unit into a target at install time.
file(GLOB_RECURSE wants "${STAGING}/*.wants/*")
if(wants)
  set(failures "${failures}\nthe unit is enabled by the install: ${wants}")
endif()

if(DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${autostart}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # Hints are suggestions; errors and warnings fail.
  string(REGEX MATCHALL "[^\n]*(error|warning):[^\n]*" complaints "${output}")
  if(NOT status EQUAL 0 OR complaints)
    set(failures "${failures}\ndesktop-file-validate: ${output}")
  endif()
else()
  message(STATUS "desktop-file-validate not installed; the desktop entry was not validated")
endif()

if(SYSTEMD_ANALYZE)
  # verify insists that ExecStart exists; the binary is not installed here, so a copy of the unit
  # runs another program that does. Every other line is checked as written.
  file(READ "${unit}" text)
  string(REPLACE "${PREFIX}/bin/velkor-agent" "${CMAKE_COMMAND}" text "${text}")
  file(WRITE "${STAGING}/check/velkor-agent.service" "${text}")
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify ${STAGING}/check/velkor-agent.service
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR output)
    set(failures "${failures}\nsystemd-analyze verify: ${output}")
  endif()
else()
  message(STATUS "systemd-analyze not installed; the unit was not verified")
endif()

if(failures)
  message(FATAL_ERROR "session-start files:${failures}")
endif()
message(STATUS "session-start files installed and checked under ${STAGING}")
