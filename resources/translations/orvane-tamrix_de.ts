<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Common</name>
    <message>
        <source>OrvaneServices is trying to start all agents.</source>
        <translation>OrvaneServices versucht, alle Agenten zu starten.</translation>
    </message>
    <message>
        <source>OrvaneServices is trying to stop its all agents.</source>
        <translation>OrvaneServices versucht, alle seine Agenten zu stoppen.</translation>
    </message>
    <message>
        <source>OrvaneServices is trying to uninstall.</source>
        <translation>OrvaneServices versucht, sich zu deinstallieren.</translation>
    </message>
    <message>
        <source>OrvaneServices is checking Agents Status.</source>
        <translation>OrvaneServices prüft den Status der Agenten.</translation>
    </message>
    <message>
        <source>OrvaneServices uses Client Certificates.</source>
        <translation>OrvaneServices verwendet Client-Zertifikate.</translation>
    </message>
    <message>
        <source>OrvaneServices execs shell command.</source>
        <translation>OrvaneServices führt einen Shell-Befehl aus.</translation>
    </message>
    <message>
        <source>OrvaneServices is unloading Helper.</source>
        <translation>OrvaneServices entlädt das Hilfsprogramm.</translation>
    </message>
</context>
<context>
    <name>ErrorText</name>
    <message>
        <source>The authorization is not valid</source>
        <translation>Die Autorisierung ist ungültig</translation>
    </message>
    <message>
        <source>The helper tool&apos;s label is not valid</source>
        <translation>Die Kennung des Hilfsprogramms ist ungültig</translation>
    </message>
    <message>
        <source>The system root is not a folder</source>
        <translation>Das Systemstammverzeichnis ist kein Ordner</translation>
    </message>
    <message>
        <source>The system root&apos;s path is not UTF-8</source>
        <translation>Der Pfad des Systemstammverzeichnisses ist kein UTF-8</translation>
    </message>
    <message>
        <source>The helper tool is missing from the application bundle</source>
        <translation>Das Hilfsprogramm fehlt im Programmpaket</translation>
    </message>
    <message>
        <source>The helper tool&apos;s signature is not valid</source>
        <translation>Die Signatur des Hilfsprogramms ist ungültig</translation>
    </message>
    <message>
        <source>The helper tool could not be copied into place</source>
        <translation>Das Hilfsprogramm konnte nicht an seinen Platz kopiert werden</translation>
    </message>
    <message>
        <source>The helper tool&apos;s embedded information is not valid</source>
        <translation>Die eingebetteten Informationen des Hilfsprogramms sind ungültig</translation>
    </message>
    <message>
        <source>The helper tool&apos;s embedded launchd property list is not valid</source>
        <translation>Die eingebettete launchd-Eigenschaftsliste des Hilfsprogramms ist ungültig</translation>
    </message>
    <message>
        <source>The helper tool&apos;s log folder could not be created</source>
        <translation>Der Protokollordner des Hilfsprogramms konnte nicht angelegt werden</translation>
    </message>
    <message>
        <source>The helper tool&apos;s job description could not be written</source>
        <translation>Die Auftragsbeschreibung des Hilfsprogramms konnte nicht geschrieben werden</translation>
    </message>
    <message>
        <source>The helper tool&apos;s job could not be loaded</source>
        <translation>Der Auftrag des Hilfsprogramms konnte nicht geladen werden</translation>
    </message>
    <message>
        <source>The helper tool did not answer on its socket in time</source>
        <translation>Das Hilfsprogramm hat auf seinem Socket nicht rechtzeitig geantwortet</translation>
    </message>
    <message>
        <source>The helper tool&apos;s socket path is too long</source>
        <translation>Der Socket-Pfad des Hilfsprogramms ist zu lang</translation>
    </message>
    <message>
        <source>The helper tool installed by the package is another version</source>
        <translation>Das vom Paket installierte Hilfsprogramm hat eine andere Version</translation>
    </message>
    <message>
        <source>The helper tool installed by the package does not answer on its socket</source>
        <translation>Das vom Paket installierte Hilfsprogramm antwortet nicht auf seinem Socket</translation>
    </message>
    <message>
        <source>The connection to service named %1 was interrupted.</source>
        <translation>Die Verbindung zum Dienst %1 wurde unterbrochen.</translation>
    </message>
    <message>
        <source>The connection to service named %1 was invalidated.</source>
        <translation>Die Verbindung zum Dienst %1 wurde ungültig.</translation>
    </message>
    <message>
        <source>You were added to the group %1 after you logged in. Log out and in again so that it counts.</source>
        <translation>Sie wurden der Gruppe %1 erst nach Ihrer Anmeldung hinzugefügt. Melden Sie sich ab und wieder an, damit das gilt.</translation>
    </message>
    <message>
        <source>Only members of the group %1 may use the helper tool. Ask an administrator to add you to it, then log out and in again.</source>
        <translation>Nur Mitglieder der Gruppe %1 dürfen das Hilfsprogramm benutzen. Bitten Sie einen Administrator, Sie hinzuzufügen, und melden Sie sich dann ab und wieder an.</translation>
    </message>
    <message>
        <source>Orvane Tamrix may do this only from the active desktop session at this machine, not from a text console, ssh or su. Use it from the desktop you are logged in to.</source>
        <comment>Error message</comment>
        <translation>Orvane Tamrix darf das nur aus der aktiven Desktop-Sitzung an diesem Rechner tun, nicht aus einer Textkonsole, über ssh oder su. Benutzen Sie es auf dem Desktop, an dem Sie angemeldet sind.</translation>
    </message>
    <message>
        <source>This needs a password, an administrator&apos;s or your own, and no authentication agent is running that could ask for it. Use it from a desktop that has one, or ask an administrator to allow it.</source>
        <comment>Error message</comment>
        <translation>Dafür ist ein Passwort nötig, das eines Administrators oder Ihr eigenes, und es läuft kein Authentifizierungsagent, der danach fragen könnte. Benutzen Sie es auf einem Desktop mit einem solchen Agenten, oder bitten Sie einen Administrator, es zu erlauben.</translation>
    </message>
    <message>
        <source>The system&apos;s rules do not allow Orvane Tamrix to do this.</source>
        <comment>Error message</comment>
        <translation>Die Regeln des Systems erlauben Orvane Tamrix das nicht.</translation>
    </message>
    <message>
        <source>The request for a password was dismissed.</source>
        <comment>Error message</comment>
        <translation>Die Frage nach dem Passwort wurde abgebrochen.</translation>
    </message>
    <message>
        <source>The suite&apos;s script ended with exit status %1.</source>
        <comment>Error message</comment>
        <translation>Das Skript der Suite endete mit dem Status %1.</translation>
    </message>
</context>
<context>
    <name>MessageBoxAlertPresenter</name>
    <message>
        <source>Do not show this message again</source>
        <translation>Diese Meldung nicht mehr anzeigen</translation>
    </message>
</context>
<context>
    <name>ProxySettingsView</name>
    <message>
        <source>HTTP proxy</source>
        <translation>HTTP-Proxy</translation>
    </message>
    <message>
        <source>Use a proxy for HTTP</source>
        <translation>Proxy für HTTP verwenden</translation>
    </message>
    <message>
        <source>Address:</source>
        <translation>Adresse:</translation>
    </message>
    <message>
        <source>User name:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>HTTPS proxy</source>
        <translation>HTTPS-Proxy</translation>
    </message>
    <message>
        <source>Use a proxy for HTTPS</source>
        <translation>Proxy für HTTPS verwenden</translation>
    </message>
    <message>
        <source>Sa&amp;ve</source>
        <translation>&amp;Sichern</translation>
    </message>
</context>
<context>
    <name>SettingsConnectionTab</name>
    <message>
        <source>Use client certificates</source>
        <translation>Client-Zertifikate verwenden</translation>
    </message>
    <message>
        <source>&amp;Add…</source>
        <translation>&amp;Hinzufügen…</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source>Client certificates</source>
        <translation>Client-Zertifikate</translation>
    </message>
</context>
<context>
    <name>SettingsFirmwareTab</name>
    <message>
        <source>Receiver model:</source>
        <translation>Empfängermodell:</translation>
    </message>
    <message>
        <source>Current firmware:</source>
        <translation>Aktuelle Firmware:</translation>
    </message>
    <message>
        <source>Latest firmware:</source>
        <translation>Neueste Firmware:</translation>
    </message>
    <message>
        <source>C&amp;heck</source>
        <translation>P&amp;rüfen</translation>
    </message>
    <message>
        <source>&amp;Update</source>
        <translation>&amp;Aktualisieren</translation>
    </message>
    <message>
        <source>Firmware check or update in progress</source>
        <translation>Firmware wird geprüft oder aktualisiert</translation>
    </message>
    <message>
        <source>Firmware result</source>
        <translation>Firmware-Ergebnis</translation>
    </message>
</context>
<context>
    <name>SettingsServicesTab</name>
    <message>
        <source>Services started with Orvane Tamrix:</source>
        <translation>Mit Orvane Tamrix gestartete Dienste:</translation>
    </message>
    <message>
        <source>Warn at launch when the services are not running</source>
        <translation>Beim Start warnen, wenn die Dienste nicht laufen</translation>
    </message>
    <message>
        <source>Check for &amp;Updates…</source>
        <translation>Nach &amp;Updates suchen…</translation>
    </message>
</context>
<context>
    <name>SettingsViewController</name>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>&amp;Services</source>
        <translation>&amp;Dienste</translation>
    </message>
    <message>
        <source>&amp;Connection</source>
        <translation>&amp;Verbindung</translation>
    </message>
    <message>
        <source>&amp;Proxy</source>
        <translation>&amp;Proxy</translation>
    </message>
    <message>
        <source>&amp;Firmware</source>
        <translation>&amp;Firmware</translation>
    </message>
</context>
<context>
    <name>SettingsZigbeeTab</name>
    <message>
        <source>&amp;Back Up</source>
        <translation>&amp;Sichern</translation>
    </message>
    <message>
        <source>&amp;Restore</source>
        <translation>&amp;Wiederherstellen</translation>
    </message>
    <message>
        <source>&amp;Delete</source>
        <translation>&amp;Löschen</translation>
    </message>
    <message>
        <source>Pairing data backups</source>
        <translation>Sicherungen der Kopplungsdaten</translation>
    </message>
    <message>
        <source>Working with the receiver</source>
        <translation>Der Empfänger arbeitet</translation>
    </message>
    <message>
        <source>Pairing data backup or restore in progress</source>
        <translation>Kopplungsdaten werden gesichert oder wiederhergestellt</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>The Orvane Tamrix control centre: starts, stops and watches the suite&apos;s services from the tray.</source>
        <translation>Die Orvane Tamrix-Steuerzentrale: startet, stoppt und überwacht die Dienste der Suite aus dem Infobereich.</translation>
    </message>
    <message>
        <source>Quit the running Orvane Tamrix, as its quit item does.</source>
        <translation>Das laufende Orvane Tamrix beenden, wie es sein Menüpunkt „Beenden“ tut.</translation>
    </message>
    <message>
        <source>Orvane Tamrix is not running.</source>
        <translation>Orvane Tamrix läuft nicht.</translation>
    </message>
    <message>
        <source>Orvane Tamrix is quitting.</source>
        <translation>Orvane Tamrix wird beendet.</translation>
    </message>
    <message>
        <source>Orvane Tamrix is already running; its menu is shown.</source>
        <translation>Orvane Tamrix läuft bereits; sein Menü wird angezeigt.</translation>
    </message>
    <message>
        <source>Started again while it runs, it shows its status menu, which then works by keyboard: bind &quot;orvane-tamrix&quot; to a key of the desktop, or choose &quot;Show the Status Menu&quot; in its menu entry.</source>
        <translation>Erneut gestartet, während es läuft, zeigt es sein Statusmenü, das sich dann mit der Tastatur bedienen lässt: Legen Sie „orvane-tamrix“ auf eine Taste des Desktops oder wählen Sie „Statusmenü zeigen“ in seinem Menüeintrag.</translation>
    </message>
</context>
<context>
    <name>orvane::AppDelegate</name>
    <message>
        <source>Orvane Tamrix services are running</source>
        <comment>menu item</comment>
        <translation>Orvane Tamrix-Dienste laufen</translation>
    </message>
    <message>
        <source>Orvane Tamrix services are stopped</source>
        <comment>menu item</comment>
        <translation>Orvane Tamrix-Dienste sind gestoppt</translation>
    </message>
    <message>
        <source>Install Helper</source>
        <comment>menu item</comment>
        <translation>Helfer installieren</translation>
    </message>
    <message>
        <source>Start Orvane Tamrix Services</source>
        <comment>menu item</comment>
        <translation>Orvane Tamrix-Dienste starten</translation>
    </message>
    <message>
        <source>Stop Orvane Tamrix Services</source>
        <comment>menu item</comment>
        <translation>Orvane Tamrix-Dienste stoppen</translation>
    </message>
    <message>
        <source>Open Configuration Manager</source>
        <comment>menu item</comment>
        <translation>Konfigurationsmanager öffnen</translation>
    </message>
    <message>
        <source>Quit Orvane Tamrix</source>
        <comment>menu item</comment>
        <translation>Orvane Tamrix beenden</translation>
    </message>
    <message>
        <source>Helper Install failed.</source>
        <comment>Error message</comment>
        <translation>Installation des Helfers fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Orvane Tamrix services are not running.
Do you want to start Orvane Tamrix services?</source>
        <comment>message</comment>
        <translation>Die Orvane Tamrix-Dienste laufen nicht.
Möchten Sie die Orvane Tamrix-Dienste starten?</translation>
    </message>
    <message>
        <source>Yes</source>
        <comment>button</comment>
        <translation>Ja</translation>
    </message>
    <message>
        <source>No</source>
        <comment>button</comment>
        <translation>Nein</translation>
    </message>
    <message>
        <source>Settings…</source>
        <comment>menu item</comment>
        <translation>Einstellungen…</translation>
    </message>
    <message>
        <source>No system tray is available.</source>
        <comment>Error message</comment>
        <translation>Es ist kein Infobereich verfügbar.</translation>
    </message>
    <message>
        <source>Orvane Tamrix shows its status and menu in the system tray, and this desktop has none running. Start a tray (a panel with a notification area) and the icon appears there; &quot;orvane-tamrix --quit&quot; quits.</source>
        <comment>Error message</comment>
        <translation>Orvane Tamrix zeigt seinen Status und sein Menü im Infobereich, und auf dieser Arbeitsfläche läuft keiner. Starten Sie einen Infobereich (eine Leiste mit Benachrichtigungsfeld), dann erscheint das Symbol dort; „orvane-tamrix --quit“ beendet das Programm.</translation>
    </message>
    <message>
        <source>Orvane Tamrix services cannot be checked</source>
        <comment>menu item</comment>
        <translation>Orvane Tamrix-Dienste können nicht geprüft werden</translation>
    </message>
    <message>
        <source>Orvane Tamrix cannot check its services.</source>
        <comment>Error message</comment>
        <translation>Orvane Tamrix kann seine Dienste nicht prüfen.</translation>
    </message>
    <message>
        <source>Orvane Tamrix services could not be started.</source>
        <comment>Error message</comment>
        <translation>Orvane Tamrix-Dienste konnten nicht gestartet werden.</translation>
    </message>
    <message>
        <source>Orvane Tamrix services could not be stopped.</source>
        <comment>Error message</comment>
        <translation>Orvane Tamrix-Dienste konnten nicht gestoppt werden.</translation>
    </message>
</context>
<context>
    <name>orvane::ProxySettingsView</name>
    <message>
        <source>The proxy settings were not saved: this installation has no valid key for proxy passwords (%1).</source>
        <comment>Error message</comment>
        <translation>Die Proxy-Einstellungen wurden nicht gesichert: Diese Installation hat keinen gültigen Schlüssel für Proxy-Passwörter (%1).</translation>
    </message>
    <message>
        <source>The proxy settings could not be encoded: %1</source>
        <comment>Error message</comment>
        <translation>Die Proxy-Einstellungen konnten nicht kodiert werden: %1</translation>
    </message>
    <message>
        <source>The proxy settings could not be written to a temporary file: %1</source>
        <comment>Error message</comment>
        <translation>Die Proxy-Einstellungen konnten nicht in eine temporäre Datei geschrieben werden: %1</translation>
    </message>
    <message>
        <source>The proxy settings were not saved: %1 does not hold the new settings.</source>
        <comment>Error message</comment>
        <translation>Die Proxy-Einstellungen wurden nicht gesichert: %1 enthält die neuen Einstellungen nicht.</translation>
    </message>
    <message>
        <source>The proxy settings were saved.</source>
        <comment>accessible description</comment>
        <translation>Die Proxy-Einstellungen wurden gesichert.</translation>
    </message>
</context>
<context>
    <name>orvane::SettingsViewController</name>
    <message>
        <source>OK</source>
        <comment>Button</comment>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <comment>Button</comment>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Do you want to delete the selected cert file?</source>
        <comment>confirm</comment>
        <translation>Möchten Sie die ausgewählte Zertifikatsdatei löschen?</translation>
    </message>
    <message>
        <source>No Client Certificates are in use.</source>
        <comment>cell text</comment>
        <translation>Es werden keine Client-Zertifikate verwendet.</translation>
    </message>
    <message>
        <source>Please ensure your Orvane Receiver is connected.</source>
        <comment>message</comment>
        <translation>Bitte stellen Sie sicher, dass Ihr Orvane Receiver angeschlossen ist.</translation>
    </message>
    <message>
        <source>No latest firmware information found on the server.</source>
        <comment>message</comment>
        <translation>Auf dem Server wurden keine Informationen zur neuesten Firmware gefunden.</translation>
    </message>
    <message>
        <source>Your firmware is the latest version.</source>
        <comment>message</comment>
        <translation>Ihre Firmware ist die neueste Version.</translation>
    </message>
    <message>
        <source>Firmware update error: Device not configured.</source>
        <comment>message</comment>
        <translation>Fehler beim Firmware-Update: Gerät nicht konfiguriert.</translation>
    </message>
    <message>
        <source>Updating... It may take several minutes.</source>
        <comment>message</comment>
        <translation>Wird aktualisiert … Dies kann einige Minuten dauern.</translation>
    </message>
    <message>
        <source>Failed to download firmware file.</source>
        <comment>message</comment>
        <translation>Die Firmware-Datei konnte nicht heruntergeladen werden.</translation>
    </message>
    <message>
        <source>Failed to save firmware file.</source>
        <comment>message</comment>
        <translation>Die Firmware-Datei konnte nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>Firmware update completed.</source>
        <comment>message</comment>
        <translation>Firmware-Update abgeschlossen.</translation>
    </message>
    <message>
        <source>Firmware update failed.</source>
        <comment>message</comment>
        <translation>Firmware-Update fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Failed to backup Pairing Data.</source>
        <comment>error</comment>
        <translation>Die Kopplungsdaten konnten nicht gesichert werden.</translation>
    </message>
    <message>
        <source>Failed to restore Pairing Data.</source>
        <comment>error</comment>
        <translation>Die Kopplungsdaten konnten nicht wiederhergestellt werden.</translation>
    </message>
    <message>
        <source>Do you want to restore the following data to the connected Zigbee Dongle?</source>
        <comment>confirm</comment>
        <translation>Möchten Sie die folgenden Daten auf den angeschlossenen Zigbee-Dongle zurückspielen?</translation>
    </message>
    <message>
        <source>Do you want to delete the following data?</source>
        <comment>confirm</comment>
        <translation>Möchten Sie die folgenden Daten löschen?</translation>
    </message>
    <message>
        <source>Name</source>
        <comment>cell text</comment>
        <translation>Name</translation>
    </message>
    <message>
        <source>Date</source>
        <comment>cell text</comment>
        <translation>Datum</translation>
    </message>
    <message>
        <source>Zigbee Dongle Not Found.</source>
        <comment>error</comment>
        <translation>Zigbee-Dongle nicht gefunden.</translation>
    </message>
    <message>
        <source>Pairing Data has been restored successfully.</source>
        <comment>message</comment>
        <translation>Die Kopplungsdaten wurden erfolgreich wiederhergestellt.</translation>
    </message>
    <message>
        <source>Failed to delete.</source>
        <comment>error</comment>
        <translation>Löschen fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Failed to add.</source>
        <comment>error</comment>
        <translation>Hinzufügen fehlgeschlagen.</translation>
    </message>
    <message>
        <source>%1 is not a plain file.</source>
        <comment>error</comment>
        <translation>%1 ist keine gewöhnliche Datei.</translation>
    </message>
    <message>
        <source>%1 is larger than 16 MiB, far more than any certificate.</source>
        <comment>error</comment>
        <translation>%1 ist größer als 16 MiB, weit mehr als jedes Zertifikat.</translation>
    </message>
    <message>
        <source>Size</source>
        <comment>cell text</comment>
        <translation>Größe</translation>
    </message>
    <message>
        <source>Certificate file</source>
        <comment>cell text</comment>
        <translation>Zertifikatsdatei</translation>
    </message>
    <message>
        <source>none</source>
        <comment>accessible name</comment>
        <translation>keine Angabe</translation>
    </message>
    <message>
        <source>Read-only while the Orvane Tamrix services run. Stop them in the status menu to change these settings.</source>
        <comment>accessible description</comment>
        <translation>Schreibgeschützt, solange die Orvane Tamrix-Dienste laufen. Beenden Sie sie im Statusmenü, um diese Einstellungen zu ändern.</translation>
    </message>
    <message numerus="yes">
        <source>%n bytes</source>
        <comment>accessible name</comment>
        <translation>
            <numerusform>%n Byte</numerusform>
            <numerusform>%n Bytes</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 was added.</source>
        <comment>accessible description</comment>
        <translation>%1 wurde hinzugefügt.</translation>
    </message>
    <message>
        <source>%1 was deleted.</source>
        <comment>accessible description</comment>
        <translation>%1 wurde gelöscht.</translation>
    </message>
    <message>
        <source>Firmware %1 is available.</source>
        <comment>accessible description</comment>
        <translation>Firmware %1 ist verfügbar.</translation>
    </message>
    <message>
        <source>Backed up as %1.</source>
        <comment>accessible description</comment>
        <translation>Gesichert als %1.</translation>
    </message>
    <message>
        <source>Client certificates could not be switched.</source>
        <comment>error</comment>
        <translation>Client-Zertifikate konnten nicht umgeschaltet werden.</translation>
    </message>
    <message>
        <source>%1 does not exist or cannot be read: the Orvane Tamrix suite is not installed.</source>
        <comment>error</comment>
        <translation>%1 fehlt oder kann nicht gelesen werden: Die Orvane Tamrix-Suite ist nicht installiert.</translation>
    </message>
</context>
<context>
    <name>orvane::UpdaterAlerts</name>
    <message>
        <source>The update server could not be reached.</source>
        <comment>Error message</comment>
        <translation>Der Update-Server ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>The update server sent information that could not be read.</source>
        <comment>Error message</comment>
        <translation>Der Update-Server hat Angaben gesendet, die nicht gelesen werden können.</translation>
    </message>
    <message>
        <source>The update could not be downloaded.</source>
        <comment>Error message</comment>
        <translation>Das Update konnte nicht geladen werden.</translation>
    </message>
    <message>
        <source>The downloaded update does not have the announced size and was discarded.</source>
        <comment>Error message</comment>
        <translation>Das geladene Update hat nicht die angekündigte Größe und wurde verworfen.</translation>
    </message>
    <message>
        <source>The downloaded update is not signed by its maker and was discarded.</source>
        <comment>Error message</comment>
        <translation>Das geladene Update ist nicht vom Hersteller signiert und wurde verworfen.</translation>
    </message>
    <message>
        <source>Orvane Tamrix services did not stop in time; the update was not installed.</source>
        <comment>Error message</comment>
        <translation>Die Orvane Tamrix Dienste wurden nicht rechtzeitig beendet; das Update wurde nicht installiert.</translation>
    </message>
    <message>
        <source>The update could not be installed.</source>
        <comment>Error message</comment>
        <translation>Das Update konnte nicht installiert werden.</translation>
    </message>
    <message>
        <source>The new version did not start; the previous version was restored.</source>
        <comment>Error message</comment>
        <translation>Die neue Version ist nicht gestartet; die vorherige Version wurde wiederhergestellt.</translation>
    </message>
    <message>
        <source>You&apos;re up to date!</source>
        <comment>message</comment>
        <translation>Sie sind auf dem neuesten Stand!</translation>
    </message>
    <message>
        <source>Orvane Tamrix %1 is the newest version available.</source>
        <comment>message</comment>
        <translation>Orvane Tamrix %1 ist die neueste verfügbare Version.</translation>
    </message>
    <message>
        <source>A new version of Orvane Tamrix is available!</source>
        <comment>message</comment>
        <translation>Eine neue Version von Orvane Tamrix ist verfügbar!</translation>
    </message>
    <message>
        <source>Orvane Tamrix %1 is now available. Installing it stops Orvane Tamrix services.</source>
        <comment>message</comment>
        <translation>Orvane Tamrix %1 ist jetzt verfügbar. Die Installation beendet die Orvane Tamrix Dienste.</translation>
    </message>
    <message>
        <source>Install</source>
        <comment>button</comment>
        <translation>Installieren</translation>
    </message>
    <message>
        <source>Later</source>
        <comment>button</comment>
        <translation>Später</translation>
    </message>
    <message>
        <source>The update server sent information that is not signed by the maker.</source>
        <comment>Error message</comment>
        <translation>Der Update-Server hat Angaben gesendet, die nicht vom Hersteller signiert sind.</translation>
    </message>
    <message>
        <source>The update server sent out-of-date information; check the computer&apos;s clock or try again later.</source>
        <comment>Error message</comment>
        <translation>Der Update-Server hat veraltete Angaben gesendet; prüfen Sie die Uhrzeit des Computers oder versuchen Sie es später erneut.</translation>
    </message>
</context>
</TS>
