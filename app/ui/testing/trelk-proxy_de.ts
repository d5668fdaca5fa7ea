<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>RefreshToolbar</name>
    <message>
        <source>Refresh</source>
        <translation>Aktualisieren</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Trelk proxy</source>
        <translation>Trelk-Proxy</translation>
    </message>
</context>
<context>
    <name>MenuBar</name>
    <message>
        <source>Trelk proxy</source>
        <translation>Trelk-Proxy</translation>
    </message>
    <message>
        <source>Open Trelk proxy</source>
        <translation>Trelk-Proxy öffnen</translation>
    </message>
    <message>
        <source>Check for Updates…</source>
        <translation>Nach Updates suchen…</translation>
    </message>
    <message>
        <source>Quit Trelk proxy</source>
        <translation>Trelk-Proxy beenden</translation>
    </message>
</context>
<context>
    <name>TunnelButton</name>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Switch</source>
        <translation>Wechseln</translation>
    </message>
    <message>
        <source>Disconnect (%1)</source>
        <translation>Trennen (%1)</translation>
    </message>
</context>
</TS>
