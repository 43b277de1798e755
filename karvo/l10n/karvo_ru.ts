<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru">
<context>
    <name>ChangeKeyDialogs</name>
    <message>
        <source>Change key</source>
        <comment>@title:window change key dialog</comment>
        <translation>Сменить ключ</translation>
    </message>
    <message>
        <source>Close</source>
        <comment>@action:button</comment>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>Change key</source>
        <comment>@action:button change key dialog</comment>
        <translation>Сменить ключ</translation>
    </message>
    <message>
        <source>Couldn’t remove the key from secure storage</source>
        <comment>@title:window change key failure</comment>
        <translation>Не удалось удалить ключ из защищённого хранилища</translation>
    </message>
    <message>
        <source>Try again</source>
        <comment>@action:button</comment>
        <translation>Повторить</translation>
    </message>
</context>
<context>
    <name>CloseQuestion</name>
    <message>
        <source>VPN is on. Disconnect it and quit, or keep it on with the window closed?</source>
        <comment>@title:window close question</comment>
        <translation>VPN включён. Отключить его и выйти или оставить включённым с закрытым окном?</translation>
    </message>
    <message>
        <source>Keep VPN on</source>
        <comment>@action:button close question</comment>
        <translation>Оставить VPN включённым</translation>
    </message>
    <message>
        <source>Disconnect and quit</source>
        <comment>@action:button close question</comment>
        <translation>Отключить и выйти</translation>
    </message>
</context>
<context>
    <name>ConsentScreen</name>
    <message>
        <source>Before you connect</source>
        <comment>@title:window consent</comment>
        <translation>Перед подключением</translation>
    </message>
    <message>
        <source>KARVO encrypts your device’s traffic and sends it through our servers. To run the service we process:</source>
        <comment>@info consent introduction</comment>
        <translation>KARVO шифрует трафик устройства и направляет его через наши серверы. Для работы сервиса мы обрабатываем:</translation>
    </message>
    <message>
        <source>Your access key and a random ID of this device — to check your subscription and count devices.</source>
        <comment>@item:inlistbox consent bullet</comment>
        <translation>Ключ доступа и случайный идентификатор этого устройства — чтобы проверять подписку и считать устройства.</translation>
    </message>
    <message>
        <source>Traffic volume and subscription dates — for limits and renewal.</source>
        <comment>@item:inlistbox consent bullet</comment>
        <translation>Объём трафика и срок подписки — для лимитов и продления.</translation>
    </message>
    <message>
        <source>Your IP address — our server sees it while you are connected; we don’t store it.</source>
        <comment>@item:inlistbox consent bullet</comment>
        <translation>Твой IP-адрес — его видит наш сервер, пока VPN включён; мы его не сохраняем.</translation>
    </message>
    <message>
        <source>We don’t record which sites you visit, and we never sell or share your data.</source>
        <comment>@info consent closing</comment>
        <translation>Мы не записываем, какие сайты ты открываешь, и не продаём и не передаём твои данные.</translation>
    </message>
    <message>
        <source>Privacy policy</source>
        <comment>@action:button link</comment>
        <translation>Политика конфиденциальности</translation>
    </message>
    <message>
        <source>Agree and continue</source>
        <comment>@action:button consent</comment>
        <translation>Принять и продолжить</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <source>VPN temporarily unavailable</source>
        <translation>VPN временно недоступен</translation>
    </message>
    <message>
        <source>The connection stopped. It will be restored automatically.</source>
        <translation>Соединение прервалось. Оно восстановится автоматически.</translation>
    </message>
    <message>
        <source>VPN connected again</source>
        <translation>VPN снова подключён</translation>
    </message>
    <message>
        <source>The connection has been restored.</source>
        <translation>Соединение восстановлено.</translation>
    </message>
</context>
<context>
    <name>HomeFrame</name>
    <message>
        <source>Menu</source>
        <comment>@action:button home</comment>
        <translation>Меню</translation>
    </message>
    <message>
        <source>Best server</source>
        <comment>@item server row</comment>
        <translation>Лучший сервер</translation>
    </message>
    <message>
        <source>Choose country</source>
        <comment>@title:window server sheet</comment>
        <translation>Выбрать страну</translation>
    </message>
</context>
<context>
    <name>LanguageSwitch</name>
    <message>
        <source>Language</source>
        <comment>@label:listbox</comment>
        <translation>Язык</translation>
    </message>
</context>
<context>
    <name>LoadingScreen</name>
    <message>
        <source>Loading application</source>
        <comment>@info:progress</comment>
        <translation>Загрузка приложения</translation>
    </message>
</context>
<context>
    <name>MenuSheet</name>
    <message>
        <source>Menu</source>
        <comment>@title:window menu sheet</comment>
        <translation>Меню</translation>
    </message>
    <message>
        <source>Choose country</source>
        <comment>@action:button menu row</comment>
        <translation>Выбрать страну</translation>
    </message>
    <message>
        <source>Russian IP addresses go directly</source>
        <comment>@option:check menu row</comment>
        <translation>Российские IP-адреса — напрямую</translation>
    </message>
    <message>
        <source>Report a problem</source>
        <comment>@action:button menu row</comment>
        <translation>Сообщить о проблеме</translation>
    </message>
    <message>
        <source>Change key</source>
        <comment>@action:button menu row</comment>
        <translation>Сменить ключ</translation>
    </message>
</context>
<context>
    <name>ReportFrame</name>
    <message>
        <source>Report a problem</source>
        <comment>@title:window report</comment>
        <translation>Сообщить о проблеме</translation>
    </message>
    <message>
        <source>Close</source>
        <comment>@action:button</comment>
        <translation>Закрыть</translation>
    </message>
</context>
<context>
    <name>ServerSheet</name>
    <message>
        <source>Choose country</source>
        <comment>@title:window server sheet</comment>
        <translation>Выбрать страну</translation>
    </message>
    <message>
        <source>Selected</source>
        <comment>@info:status server row</comment>
        <translation>Выбрано</translation>
    </message>
    <message>
        <source>Chosen automatically: </source>
        <comment>@info server row</comment>
        <translation>Выбран автоматически: </translation>
    </message>
    <message>
        <source>Automatic server selection</source>
        <comment>@info server row</comment>
        <translation>Автоматический выбор сервера</translation>
    </message>
    <message>
        <source>Best server</source>
        <comment>@item server row</comment>
        <translation>Лучший сервер</translation>
    </message>
    <message>
        <source>Remove from favorites</source>
        <comment>@action:button star</comment>
        <translation>Убрать из избранного</translation>
    </message>
    <message>
        <source>Add to favorites</source>
        <comment>@action:button star</comment>
        <translation>Добавить в избранное</translation>
    </message>
</context>
<context>
    <name>Sheet</name>
    <message>
        <source>Close</source>
        <comment>@action:button</comment>
        <translation>Закрыть</translation>
    </message>
</context>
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
