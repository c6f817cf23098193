<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>MessageBoxAlertPresenter</name>
    <message>
        <source>Do not show this message again</source>
        <translation>Diese Meldung nicht mehr anzeigen</translation>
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
</context>
</TS>
