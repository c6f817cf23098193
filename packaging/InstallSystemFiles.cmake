# Installs what lives outside the prefix when the prefix is /usr: the
# autostart entry under /etc and the daemon's systemd units under
# /lib/systemd/system, the service naming the bundle at its installed place.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(system "")
else()
    set(system "${CMAKE_INSTALL_PREFIX}")
endif()

file(INSTALL "${ORVANE_PACKAGING_SOURCE}/orvane-tamrix-autostart.desktop"
    DESTINATION "${system}/etc/xdg/autostart" RENAME orvane-tamrix.desktop)

set(ORVANE_BUNDLE "${CMAKE_INSTALL_PREFIX}/${ORVANE_BUNDLE_DIR}")
set(ORVANE_DOC "${CMAKE_INSTALL_PREFIX}/${ORVANE_DOC_DIR}")
set(service "${ORVANE_PACKAGING_BINARY}/units/com.kestrum.mac.orvane.helper.service")
configure_file("${ORVANE_PACKAGING_SOURCE}/com.kestrum.mac.orvane.helper.service.in" "${service}" @ONLY)
file(INSTALL "${ORVANE_PACKAGING_SOURCE}/com.kestrum.mac.orvane.helper.socket" "${service}"
    DESTINATION "${system}/lib/systemd/system")
