<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en">
<context>
    <name>UpdateFlow</name>
    <message>
        <source>Version %1 is available</source>
        <comment>@info:status</comment>
        <translation>Доступна версия %1</translation>
    </message>
    <message>
        <source>Downloading %1… %2%</source>
        <comment>@info:status</comment>
        <translation>Загрузка %1… %2%</translation>
    </message>
    <message>
        <source>Version %1 is ready</source>
        <comment>@info:status</comment>
        <translation>Версия %1 готова</translation>
    </message>
    <message>
        <source>Installing the update…</source>
        <comment>@info:status</comment>
        <translation>Установка обновления…</translation>
    </message>
    <message>
        <source>Allow KARVO to install apps, then come back</source>
        <comment>@info:status</comment>
        <translation>Разреши KARVO установку приложений и вернись</translation>
    </message>
    <message>
        <source>Update failed</source>
        <comment>@info:status</comment>
        <translation>Не удалось обновить</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>@action:button</comment>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Install</source>
        <comment>@action:button</comment>
        <translation>Установить</translation>
    </message>
    <message>
        <source>Try connecting again</source>
        <comment>@action:button</comment>
        <translation>Повторить подключение</translation>
    </message>
</context>
</TS>
