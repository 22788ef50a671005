# The Debian package (scripts/build-deb.sh): whatever the install rules install, as one package.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr: the desktop entries and the unit name the binary by
# its configured path, so the package must put it exactly there.
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkor-agent)
# The version the binary reports, so that the package and `velkor-agent --version` agree.
set(CPACK_PACKAGE_VERSION ${VELKOR_VERSION})
set(CPACK_PACKAGE_CONTACT "Velkor Agent Team <agent@velkor.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # velkor-agent_<version>_<arch>.deb
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "signing agent that lets web pages use a USB smart-card token
Velkor Agent runs in the background of a desktop session and serves a small
HTTPS JSON API on the loopback address. Web pages that offer electronic
signatures call it to list the token's certificates and to have challenges
issued by their backend signed with the token, through the token's PKCS#11
module. Protected requests carry a ticket signed by the page's backend.
.
The agent makes its own local certificate authority and trusts it in the
user's browsers. It starts with the desktop session; a systemd user unit
runs it without a tray.")

# The libraries come from the binary (dpkg-shlibdeps). The programs the agent runs:
# - certutil (libnss3-tools) trusts the agent's root in the browsers at every start; without it
#   no browser reaches the agent, so it is a dependency;
# - ca-certificates: the JWKS comes over HTTPS with the system's CA trust (libcurl only
#   recommends them), and update-ca-certificates puts the agent's root into the system store;
# - pkexec asks for administrator rights for the hosts entry and the system store; without it
#   those two steps are logged as failed and the agent still serves, so it is recommended;
# - SoftHSM serves only the demo token, asked for with --demo-token; OpenSC and p11-kit's proxy
#   are two of the ways to reach a real token, which one depends on the token: suggested. OpenSC
#   loads the PC/SC library at run time and Debian's opensc does not pull it in, so libpcsclite1
#   is suggested beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "softhsm2, opensc, libpcsclite1, p11-kit-modules")

# An install with stripping (the package's) also drops the compilers' version notes, as Debian
# strips its own binaries.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:velkor-agent>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()")

# Files under /etc are the administrator's: dpkg keeps their changes on upgrade, and removes them
# only on purge.
set(VELKOR_CONFFILES "${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart/velkor-agent.desktop\n")
file(WRITE ${CMAKE_BINARY_DIR}/deb-control/conffiles "${VELKOR_CONFFILES}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Checked when cpack runs: the prefix and the changelog's latest version.
set(CPACK_VELKOR_CHANGELOG_VERSION ${VELKOR_CHANGELOG_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/deb/CPackChecks.cmake)

include(CPack)
