# Lays out the demo suite's system root, /var/lib/orvane-tamrix-demo-suite,
# and the daemon's drop-in that points it there. What the suite changes
# (config.json, the proxy key, certificates) is made by the package's
# scripts, never shipped, so that an upgrade keeps it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(system "")
else()
    set(system "${CMAKE_INSTALL_PREFIX}")
endif()
set(root "$ENV{DESTDIR}${system}/var/lib/orvane-tamrix-demo-suite")
set(support "${root}/Library/Application Support/Tamrix")

file(MAKE_DIRECTORY "${root}/Library/LaunchDaemons" "${support}/agents" "${support}/ctrlmgr/config"
    "${support}/conf" "${support}/clientcert" "${support}/spmgr/backup_zigbee" "${root}/var")
# The daemon's socket at <root>/var/run is the socket unit's, as /var/run is /run.
file(CREATE_LINK /run "${root}/var/run" SYMBOLIC)
file(GLOB jobs "${ORVANE_DEMO_BINARY}/LaunchDaemons/*.plist")
file(INSTALL ${jobs} DESTINATION "${system}/var/lib/orvane-tamrix-demo-suite/Library/LaunchDaemons")
foreach(name IN LISTS ORVANE_DEMO_AGENTS)
    file(CREATE_LINK "${ORVANE_DEMO_AGENT}" "${support}/agents/${name}" SYMBOLIC)
endforeach()

set(dropin "${ORVANE_DEMO_BINARY}/orvane-tamrix-demo-suite.conf")
configure_file("${ORVANE_DEMO_SOURCE}/orvane-tamrix-demo-suite.conf.in" "${dropin}" @ONLY)
file(INSTALL "${dropin}" DESTINATION "${system}/lib/systemd/system/com.kestrum.mac.orvane.helper.service.d")
