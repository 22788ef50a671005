# Installs the session-start files into a staging folder and checks what a desktop and systemd
# will read from them. Run as a test:
#   cmake -DBUILD_DIR=<build> -DSTAGING=<folder> -DPREFIX=<prefix> -DSYSCONFDIR=<full sysconfdir>
#         [-DDESKTOP_FILE_VALIDATE=<program>] [-DSYSTEMD_ANALYZE=<program>] [-DPYTHON3=<program>]
#         -P CheckSessionStart.cmake
cmake_minimum_required(VERSION 3.25)  # today's policies: lists keep their empty lines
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
  expect_line("${entry}" "TryExec=${PREFIX}/bin/velkor-agent")
endforeach()

# The icon the entries name is installed where the icon theme looks for it.
file(STRINGS "${application}" icon_lines REGEX "^Icon=")
string(REGEX REPLACE "^Icon=" "" icon_name "${icon_lines}")
set(icon "${STAGING}${PREFIX}/share/icons/hicolor/scalable/apps/${icon_name}.svg")
if(NOT icon_name OR icon_name MATCHES "[/;]")
  set(failures "${failures}\n${application}: Icon is not one theme icon name: \"${icon_lines}\"")
elseif(NOT EXISTS "${icon}")
  set(failures "${failures}\nthe icon the desktop entry names is not installed: ${icon}")
elseif(PYTHON3)
  # A scalable icon needs an SVG root with a viewBox to be drawn at every size.
  execute_process(
    COMMAND ${PYTHON3} -c
            "import sys, xml.etree.ElementTree as E\nr = E.parse(sys.argv[1]).getroot()\nsys.exit(0 if r.tag == '{http://www.w3.org/2000/svg}svg' and len(r.get('viewBox', '').split()) == 4 else 1)"
            "${icon}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    set(failures "${failures}\n${icon}: not an SVG document with a viewBox ${output}")
  endif()
endif()
expect_line("${unit}" "ExecStart=${PREFIX}/bin/velkor-agent --headless")
expect_line("${unit}" "Restart=on-failure")
expect_line("${unit}" "WantedBy=default.target")
# Enabled only by the user: nothing links the unit into a target at install time.
file(GLOB_RECURSE wants "${STAGING}/*.wants/*")
if(wants)
  set(failures "${failures}\nthe unit is enabled by the install: ${wants}")
endif()

# Runs a checker; a failure status, or output that matches `complaint`, fails the check.
function(run_checker name complaint)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  string(REGEX MATCHALL "${complaint}" complaints "${output}")
  if(NOT status EQUAL 0 OR complaints)
    set(failures "${failures}\n${name}: ${output}" PARENT_SCOPE)
  endif()
endfunction()

if(DESKTOP_FILE_VALIDATE)
  # Hints are suggestions; errors and warnings fail.
  run_checker(desktop-file-validate "(error|warning):" ${DESKTOP_FILE_VALIDATE} ${autostart})
else()
  message(STATUS "desktop-file-validate not installed; the desktop entry was not validated")
endif()

if(SYSTEMD_ANALYZE)
  # verify insists that ExecStart exists; the binary is not installed here, so a copy of the unit
  # runs another program that does. Every other line is checked as written, and any remark fails.
  file(READ "${unit}" text)
  string(REPLACE "${PREFIX}/bin/velkor-agent" "${CMAKE_COMMAND}" text "${text}")
  file(WRITE "${STAGING}/check/velkor-agent.service" "${text}")
  # Checked as the user manager reads it, with a runtime folder of its own: the system manager's
  # folder (/run/systemd) is missing in containers and chroots, and a normal user cannot make it.
  set(runtime "${STAGING}/runtime")
  file(MAKE_DIRECTORY "${runtime}")
  file(CHMOD "${runtime}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  run_checker("systemd-analyze --user verify" "." ${CMAKE_COMMAND} -E env
              XDG_RUNTIME_DIR=${runtime} ${SYSTEMD_ANALYZE} --user verify
              ${STAGING}/check/velkor-agent.service)
else()
  message(STATUS "systemd-analyze not installed; the unit was not verified")
endif()

if(failures)
  message(FATAL_ERROR "session-start files:${failures}")
endif()
message(STATUS "session-start files installed and checked under ${STAGING}")
