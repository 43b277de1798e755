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
    <name>CountryCard</name>
    <message>
        <source>Change</source>
        <comment>@action:button card</comment>
        <translation>Изменить</translation>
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
    <name>Disclosure</name>
    <message>
        <source>What will be sent</source>
        <comment>@title:group</comment>
        <translation>Что будет отправлено</translation>
    </message>
    <message>
        <source>App version, platform, device model and OS version</source>
        <comment>@item:inlistbox</comment>
        <translation>Версия приложения, платформа, модель устройства и версия ОС</translation>
    </message>
    <message>
        <source>Network type (Wi‑Fi or mobile) and carrier name</source>
        <comment>@item:inlistbox</comment>
        <translation>Тип сети (Wi‑Fi или мобильная) и название оператора</translation>
    </message>
    <message>
        <source>VPN state, chosen country, the Russian-addresses switch, Android VPN settings, server list version</source>
        <comment>@item:inlistbox</comment>
        <translation>Состояние VPN, выбранная страна, переключатель российских адресов, настройки VPN на Android, версия списка серверов</translation>
    </message>
    <message>
        <source>The app’s event log for the last 30 minutes: connections, errors, server answers</source>
        <comment>@item:inlistbox</comment>
        <translation>Журнал событий приложения за последние 30 минут: подключения, ошибки, ответы сервера</translation>
    </message>
    <message>
        <source>Warnings and errors from the VPN engine for the same period</source>
        <comment>@item:inlistbox</comment>
        <translation>Предупреждения и ошибки VPN-движка за тот же период</translation>
    </message>
    <message>
        <source>Not included in the report: your key, device ID, passwords, the server list itself, the sites and apps you used — their addresses are replaced before sending.</source>
        <comment>@info</comment>
        <translation>Не входят в отчёт: твой ключ, идентификатор устройства, пароли, сам список серверов, сайты и приложения, через которые шёл трафик, — их адреса заменяются перед отправкой.</translation>
    </message>
</context>
<context>
    <name>HomeFrame</name>
    <message>
        <source>Open menu</source>
        <comment>@action:button home</comment>
        <translation>Открыть меню</translation>
    </message>
</context>
<context>
    <name>HomeScreen</name>
    <message>
        <source>Connected</source>
        <comment>@info:status</comment>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <comment>@info:status</comment>
        <translation>Подключаемся…</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <comment>@info:status</comment>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Checking your network…</source>
        <comment>@info:status</comment>
        <translation>Проверяем сеть…</translation>
    </message>
    <message>
        <source>Waiting for permission…</source>
        <comment>@info:status</comment>
        <translation>Ожидаем разрешение…</translation>
    </message>
    <message>
        <source>Update KARVO to continue</source>
        <comment>@info:status</comment>
        <translation>Нужно обновить KARVO</translation>
    </message>
    <message>
        <source>Your subscription has ended</source>
        <comment>@info:status</comment>
        <translation>Подписка закончилась</translation>
    </message>
    <message>
        <source>VPN permission needed</source>
        <comment>@info:status</comment>
        <translation>Нужно разрешение VPN</translation>
    </message>
    <message>
        <source>No internet</source>
        <comment>@info:status</comment>
        <translation>Нет интернета</translation>
    </message>
    <message>
        <source>Saved key unreadable</source>
        <comment>@info:status</comment>
        <translation>Сохранённый ключ не читается</translation>
    </message>
    <message>
        <source>Couldn’t check the key</source>
        <comment>@info:status</comment>
        <translation>Не удаётся проверить ключ</translation>
    </message>
    <message>
        <source>Couldn’t connect</source>
        <comment>@info:status</comment>
        <translation>Не удалось подключиться</translation>
    </message>
    <message>
        <source>Reconnecting…</source>
        <comment>@info:status</comment>
        <translation>Переподключаемся…</translation>
    </message>
    <message>
        <source>VPN temporarily unavailable</source>
        <comment>@info:status</comment>
        <translation>VPN временно недоступен</translation>
    </message>
    <message>
        <source>Connections outside the VPN could not be blocked.
To connect without the block, turn off “Block internet when the VPN drops” in the menu</source>
        <comment>@info help</comment>
        <translation>Не удалось заблокировать соединения в обход VPN.
Чтобы подключиться без блокировки, выключите «Блокировать интернет, когда VPN отключается» в меню</translation>
    </message>
    <message>
        <source>Blocking connections until the VPN is back</source>
        <comment>@info:status block</comment>
        <translation>Соединения заблокированы, пока VPN не вернётся</translation>
    </message>
    <message>
        <source>VPN connected</source>
        <comment>@info:accessible</comment>
        <translation>VPN подключён</translation>
    </message>
    <message>
        <source>VPN is off</source>
        <comment>@info:accessible</comment>
        <translation>VPN выключен</translation>
    </message>
    <message>
        <source>This version can no longer connect. Install the new one — it takes a minute.</source>
        <comment>@info help</comment>
        <translation>Эта версия больше не подключается. Установи новую — это займёт минуту.</translation>
    </message>
    <message>
        <source>Try again
or choose another country.</source>
        <comment>@info help</comment>
        <translation>Попробуй ещё раз
или выбери другую страну.</translation>
    </message>
    <message>
        <source>The internet works without encryption. We will reconnect automatically as soon as the server is available.
Tap the circle to connect now</source>
        <comment>@info help</comment>
        <translation>Интернет работает без шифрования. Переподключим автоматически, как только сервер станет доступен.
Нажми на шар, чтобы подключиться сейчас</translation>
    </message>
    <message>
        <source>Try again a little later</source>
        <comment>@info help</comment>
        <translation>Попробуй чуть позже</translation>
    </message>
    <message>
        <source>Open the menu and enter your key again</source>
        <comment>@info help</comment>
        <translation>Открой меню и введи ключ заново</translation>
    </message>
    <message>
        <source>After the update the key is checked online once. It will be retried by itself</source>
        <comment>@info help</comment>
        <translation>После обновления ключ один раз проверяется онлайн. Повторим автоматически</translation>
    </message>
    <message>
        <source>Check your Wi-Fi or mobile network</source>
        <comment>@info help</comment>
        <translation>Проверь Wi-Fi или мобильную сеть</translation>
    </message>
    <message>
        <source>Tap the circle
and allow the connection</source>
        <comment>@info help</comment>
        <translation>Нажми на шар
и разреши подключение</translation>
    </message>
    <message>
        <source>or contact us</source>
        <comment>@info contact line</comment>
        <translation>или свяжитесь с нами</translation>
    </message>
    <message>
        <source>Return to the circle — disconnect VPN</source>
        <comment>@action:button ball</comment>
        <translation>Вернуть шар в круг — отключить VPN</translation>
    </message>
    <message>
        <source>Move outside the circle — connect VPN</source>
        <comment>@action:button ball</comment>
        <translation>Выйти за круг — подключить VPN</translation>
    </message>
    <message>
        <source>Try connecting again</source>
        <comment>@action:button ball</comment>
        <translation>Повторить подключение</translation>
    </message>
    <message>
        <source>Cancel connection</source>
        <comment>@action:button ball</comment>
        <translation>Отменить подключение</translation>
    </message>
    <message>
        <source>Best server</source>
        <comment>@info detail</comment>
        <translation>Лучший сервер</translation>
    </message>
    <message>
        <source>Best server: %1</source>
        <comment>@info detail</comment>
        <translation>Лучший сервер: %1</translation>
    </message>
    <message>
        <source>Choose country</source>
        <comment>@action:button card</comment>
        <translation>Выбрать страну</translation>
    </message>
    <message>
        <source>Country</source>
        <comment>@info card</comment>
        <translation>Страна</translation>
    </message>
    <message>
        <source>Best server · automatic</source>
        <comment>@info card</comment>
        <translation>Лучший сервер · автоматически</translation>
    </message>
    <message>
        <source>Automatic selection</source>
        <comment>@info card</comment>
        <translation>Автоматически</translation>
    </message>
    <message>
        <source>TIME KARVO</source>
        <comment>@label session</comment>
        <translation>ВРЕМЯ KARVO</translation>
    </message>
    <message>
        <source>Paused</source>
        <comment>@label session</comment>
        <translation>На паузе</translation>
    </message>
    <message>
        <source>Connection time</source>
        <comment>@info:accessible</comment>
        <translation>Время подключения</translation>
    </message>
</context>
<context>
    <name>HomeStatus</name>
    <message>
        <source>Renew in Telegram</source>
        <comment>@action:button</comment>
        <translation>Продлить в Telegram</translation>
    </message>
</context>
<context>
    <name>KeyFrame</name>
    <message>
        <source>Sign in with a key</source>
        <comment>@title</comment>
        <translation>Войти по ключу</translation>
    </message>
    <message>
        <source>Paste your key</source>
        <comment>@info:placeholder</comment>
        <translation>Вставь ключ</translation>
    </message>
    <message>
        <source>This key replaces your current one. Tap Connect to accept it.</source>
        <comment>@info</comment>
        <translation>Этот ключ заменит текущий. Нажми «Подключиться», чтобы принять.</translation>
    </message>
    <message>
        <source>Keep current key</source>
        <comment>@action:button</comment>
        <translation>Оставить текущий ключ</translation>
    </message>
    <message>
        <source>Get a key in Telegram</source>
        <comment>@action:button</comment>
        <translation>Получить ключ в ТГ</translation>
    </message>
    <message>
        <source>Terms of use</source>
        <comment>@action:button</comment>
        <translation>Условия использования</translation>
    </message>
</context>
<context>
    <name>KeyScreen</name>
    <message>
        <source>Enter your access key</source>
        <comment>@info:status error</comment>
        <translation>Введи ключ доступа</translation>
    </message>
    <message>
        <source>Invalid key. Check it and try again</source>
        <comment>@info:status error</comment>
        <translation>Неверный ключ. Проверь и попробуй ещё раз</translation>
    </message>
    <message>
        <source>Key verification is unavailable.
Try again later</source>
        <comment>@info:status error</comment>
        <translation>Проверка ключа недоступна.
Попробуй позже</translation>
    </message>
    <message>
        <source>Device limit reached</source>
        <comment>@info:status error</comment>
        <translation>Достигнут лимит устройств</translation>
    </message>
    <message>
        <source>Contact us</source>
        <comment>@info contact line</comment>
        <translation>Свяжитесь с нами</translation>
    </message>
    <message>
        <source>or contact us</source>
        <comment>@info contact line</comment>
        <translation>или свяжитесь с нами</translation>
    </message>
    <message>
        <source>Connect</source>
        <comment>@action:button</comment>
        <translation>Подключиться</translation>
    </message>
    <message>
        <source>Checking your key…</source>
        <comment>@action:button</comment>
        <translation>Проверяем ключ…</translation>
    </message>
    <message>
        <source>Key accepted</source>
        <comment>@action:button</comment>
        <translation>Ключ принят</translation>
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
        <source>Block internet when the VPN drops</source>
        <comment>@option:check menu row</comment>
        <translation>Блокировать интернет, когда VPN отключается</translation>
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
        <source>Back</source>
        <comment>@action:button</comment>
        <translation>Назад</translation>
    </message>
    <message>
        <source>Describe the problem in your own words or just tap “Send”. We attach a technical error report automatically, with no personal data.</source>
        <comment>@info</comment>
        <translation>Опиши проблему своими словами или просто нажми «Отправить». Технический отчёт об ошибке приложим автоматически, без персональных данных.</translation>
    </message>
    <message>
        <source>Details · optional</source>
        <comment>@label:textbox</comment>
        <translation>Подробности · необязательно</translation>
    </message>
    <message>
        <source>Tell us what happened</source>
        <comment>@info:placeholder</comment>
        <translation>Расскажи, что случилось</translation>
    </message>
    <message>
        <source>Sending…</source>
        <comment>@info:status</comment>
        <translation>Отправляем…</translation>
    </message>
    <message>
        <source>Send</source>
        <comment>@action:button</comment>
        <translation>Отправить</translation>
    </message>
</context>
<context>
    <name>ReportScreen</name>
    <message>
        <source>Sent, report #%1</source>
        <comment>@info:status</comment>
        <translation>Отправлено, номер обращения #%1</translation>
    </message>
    <message>
        <source>Sent</source>
        <comment>@info:status</comment>
        <translation>Отправлено</translation>
    </message>
    <message>
        <source>The server does not recognise your key. Check the subscription.</source>
        <comment>@info:status error</comment>
        <translation>Сервер не узнал твой ключ. Проверь подписку.</translation>
    </message>
    <message>
        <source>The server did not accept the report. Update the app.</source>
        <comment>@info:status error</comment>
        <translation>Сервер не принял отчёт. Обнови приложение.</translation>
    </message>
    <message>
        <source>Too many reports today. Try again tomorrow.</source>
        <comment>@info:status error</comment>
        <translation>Слишком много обращений за сегодня. Попробуй завтра.</translation>
    </message>
    <message>
        <source>The subscription is being moved. Try again in a few seconds.</source>
        <comment>@info:status error</comment>
        <translation>Подписка переезжает на другой сервер. Попробуй через несколько секунд.</translation>
    </message>
    <message>
        <source>The server is unavailable. Try again later.</source>
        <comment>@info:status error</comment>
        <translation>Сервер недоступен. Попробуй позже.</translation>
    </message>
    <message>
        <source>No internet. Check your connection and try again.</source>
        <comment>@info:status error</comment>
        <translation>Нет интернета. Проверь соединение и попробуй снова.</translation>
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
    <name>Tray</name>
    <message>
        <source>Show KARVO</source>
        <comment>@action:inmenu tray</comment>
        <translation>Показать KARVO</translation>
    </message>
    <message>
        <source>Connect</source>
        <comment>@action:inmenu tray</comment>
        <translation>Подключиться</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <comment>@action:inmenu tray</comment>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>Quit</source>
        <comment>@action:inmenu tray</comment>
        <translation>Выйти</translation>
    </message>
    <message>
        <source>Connected</source>
        <comment>@info:tooltip tray</comment>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <comment>@info:tooltip tray</comment>
        <translation>Подключаемся…</translation>
    </message>
    <message>
        <source>Reconnecting…</source>
        <comment>@info:tooltip tray</comment>
        <translation>Переподключаемся…</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <comment>@info:tooltip tray</comment>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Connection failed</source>
        <comment>@info:tooltip tray</comment>
        <translation>Не удалось подключиться</translation>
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
