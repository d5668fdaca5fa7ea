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
<context>
    <name>TrelkModel</name>
    <message>
        <source>Add a proxy to this profile first</source>
        <translation>Füge diesem Profil zuerst einen Proxy hinzu</translation>
    </message>
</context>
<context>
    <name>KeychainError</name>
    <message>
        <source>Could not access the keyring: %1</source>
        <translation>Kein Zugriff auf den Schlüsselbund: %1</translation>
    </message>
</context>
<context>
    <name>Keychain</name>
    <message>
        <source>No keyring is available: the Secret Service cannot be reached or did not answer in time.</source>
        <translation>Kein Schlüsselbund verfügbar: Der Secret Service ist nicht erreichbar oder hat nicht rechtzeitig geantwortet.</translation>
    </message>
</context>
<context>
    <name>CheckError</name>
    <message>
        <source>All services timed out</source>
        <translation>Kein Dienst hat rechtzeitig geantwortet</translation>
    </message>
</context>
<context>
    <name>ProxyConfigError</name>
    <message>
        <source>Port %1 is outside the range 1–65535</source>
        <translation>Der Port %1 liegt außerhalb des Bereichs 1–65535</translation>
    </message>
</context>
<context>
    <name>UpdateFeed</name>
    <message>
        <source>The update feed is malformed: %1.</source>
        <translation>Der Update-Feed ist fehlerhaft: %1.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is missing</source>
        <translation>„%1“ fehlt</translation>
    </message>
</context>
<context>
    <name>HttpsFeedFetcher</name>
    <message>
        <source>The update server answered with status %1.</source>
        <translation>Der Update-Server hat mit dem Status %1 geantwortet.</translation>
    </message>
</context>
</TS>
