# Installs the build into STAGING and checks what a packager gets.
file(REMOVE_RECURSE ${STAGING})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGING}
    RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

include(GNUInstallDirs)
set(bundle ${STAGING}/${CMAKE_INSTALL_LIBDIR}/orvane-tamrix)
foreach(file orvane-tamrix orvane-tamrix.sig com.kestrum.mac.orvane.helper com.kestrum.mac.orvane.helper.sig
        Resources/loadAgents.sh Resources/unloadAgents.sh Resources/Uninstall.sh)
    if(NOT EXISTS ${bundle}/${file})
        message(FATAL_ERROR "missing from the bundle: ${file}")
    endif()
endforeach()
# The programs are the signed bytes of the build.
foreach(program orvane-tamrix com.kestrum.mac.orvane.helper)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD_DIR}/bin/${program} ${bundle}/${program}
        RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
        message(FATAL_ERROR "${program} changed on the way into the bundle; its signature no longer holds")
    endif()
endforeach()
# Nothing of the test sandbox ships.
foreach(file launchctl orvane-sandbox-agent orvane-https-server orvane-codesign)
    if(EXISTS ${bundle}/${file})
        message(FATAL_ERROR "the bundle holds the sandbox's ${file}")
    endif()
endforeach()

# The command runs the bundle's program.
execute_process(COMMAND ${STAGING}/${CMAKE_INSTALL_BINDIR}/orvane-tamrix --version
    RESULT_VARIABLE ran OUTPUT_VARIABLE version ERROR_VARIABLE errors)
if(NOT ran EQUAL 0 OR NOT version MATCHES "^Orvane Tamrix [0-9]")
    message(FATAL_ERROR "bin/orvane-tamrix --version: ${ran} ${version} ${errors}")
endif()

foreach(entry ${CMAKE_INSTALL_DATADIR}/applications/orvane-tamrix.desktop
        ${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart/orvane-tamrix.desktop)
    if(NOT EXISTS ${STAGING}/${entry})
        message(FATAL_ERROR "missing: ${entry}")
    endif()
    file(STRINGS ${STAGING}/${entry} lines)
    list(GET lines 0 first)
    if(NOT first STREQUAL "[Desktop Entry]")
        message(FATAL_ERROR "${entry} does not begin with its group")
    endif()
    foreach(key "Type=Application" "Name=Orvane Tamrix" "Exec=orvane-tamrix" "Icon=orvane-tamrix")
        list(FIND lines "${key}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "${entry} lacks ${key}")
        endif()
    endforeach()
endforeach()
# The menu entry's action starts the command again, which shows the running one's menu.
file(READ ${STAGING}/${CMAKE_INSTALL_DATADIR}/applications/orvane-tamrix.desktop menuEntry)
if(NOT menuEntry MATCHES "\nActions=ShowMenu;\n"
        OR NOT menuEntry MATCHES "\n\\[Desktop Action ShowMenu\\]\n([^\n]*\n)*Exec=orvane-tamrix\n")
    message(FATAL_ERROR "the menu entry lacks its action that shows the status menu")
endif()
if(NOT EXISTS ${STAGING}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps/orvane-tamrix.png)
    message(FATAL_ERROR "missing: the entries' icon")
endif()
file(REMOVE_RECURSE ${STAGING})
