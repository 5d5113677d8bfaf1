# Runs at install time (install(SCRIPT)), when the install prefix is known (cmake --install
# --prefix, or CPack's /usr): the systemd units with that prefix's program paths. Under
# /usr they go where Debian 12 keeps packaged units (/lib/systemd/system), elsewhere into
# <prefix>/lib/systemd/system, which systemd reads too. Needs KD_SOURCE_DIR and
# KD_UNIT_STAGING (a folder of the build tree).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(MAKE_DIRECTORY "${KD_UNIT_STAGING}")

# The helper's units as checked in name /usr/lib/kestreldisk/.
file(READ "${KD_SOURCE_DIR}/helper/systemd/kestreldisk-helper.service" text)
string(REPLACE "/usr/lib/kestreldisk/" "${CMAKE_INSTALL_PREFIX}/lib/kestreldisk/" text "${text}")
file(WRITE "${KD_UNIT_STAGING}/kestreldisk-helper.service" "${text}")
file(READ "${KD_SOURCE_DIR}/helper/systemd/kestreldisk-helper.socket" text)
file(WRITE "${KD_UNIT_STAGING}/kestreldisk-helper.socket" "${text}")
# The service's unit: the text the helper writes when it installs the service, with an
# [Install] section so that "systemctl enable" works.
set(KD_UNIT_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
configure_file("${KD_SOURCE_DIR}/packaging/kestreldisk.service.in" "${KD_UNIT_STAGING}/kestreldisk.service" @ONLY)

file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${KD_UNIT_STAGING}/kestreldisk-helper.service" "${KD_UNIT_STAGING}/kestreldisk-helper.socket"
           "${KD_UNIT_STAGING}/kestreldisk.service")
