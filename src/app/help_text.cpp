/*
 * Recognises a request for help or for the version among the program's arguments and composes the
 * text that answers it. FindInfoRequest settles which of the two is wanted; HelpText and
 * VersionText then only join strings, and whatever differs between runs (version, log path, length
 * of the help) comes in as a parameter. HelpText starts with VersionText's line, so both answers
 * name the program alike. Nothing here keeps state between calls, so the functions may be called
 * in whatever order.
 */
#include "app/help_text.h"

#include "app/cmdline.h"
#include "app/run_log.h"
#include "base/system_files.h"

namespace norv {

// The names are tried group by group, not in the order of the arguments, so {"-version", "--help"}
// gives kHelp although the version was asked for first. To add a spelling, put it in the list of
// its group.
InfoRequest FindInfoRequest(const std::vector<std::string>& args) {
  // "--help", "--version": the forms most programs take, read as their single-dash forms.
  std::vector<std::string> plain;
  // Drops just one dash, and only from arguments that begin with two: "--help" becomes "-help",
  // while "-h" and "/?" pass as they are and "---help" becomes "--help". The change is made in a
  // copy, so the caller's arguments keep their own spelling for whoever parses them next.
  for (const std::string& arg : args) plain.push_back(arg.rfind("--", 0) == 0 ? arg.substr(1) : arg);
  // This loop must end before the version names are looked at: that order is what gives the help
  // its precedence.
  for (const char* name : {"help", "h", "?"})
    if (norv::FindCmdLineSwitch(plain, name)) return InfoRequest::kHelp;
  // Reached only when no help name was found.
  for (const char* name : {"version", "v"})
    if (norv::FindCmdLineSwitch(plain, name)) return InfoRequest::kVersion;
  return InfoRequest::kNone;
}

// Builds the text in three steps: the fixed part, then the environment variables or a pointer to
// them, then the run log. The switches, exit codes and defaults are plain words here, tied by
// nothing to the code that acts on them, so a change there has to be entered here by hand.
std::string HelpText(const std::string& version, const std::string& log_path, bool with_environment) {
  // VersionText ends in a line feed, so the description below starts on a line of its own.
  std::string text = VersionText(version);
  // The compiler joins these neighbouring literals into one string: each line needs its own "\n",
  // or it runs into the next. The columns are lined up with blanks, so a longer switch name means
  // shifting its description too.
  text +=
      "Приводит файлы программы к копии, опубликованной на HTTP-сервере, и готовит такие копии.\n"
      "\n"
      "Запуск: UpdateNorv [ключ ...] в папке программы, рядом с updconf.ini.\n"
      "Ключ начинается с \"-\" или \"/\", регистр букв не важен.\n"
      "\n"
      "  (без ключей)        окно обновления; сначала сверяется версия самого UpdateNorv\n"
      "  -update             обновить папку программы, запустить MainFile и закрыться\n"
      "  -admin              показать в окне кнопки \"Relese\", \"VERSION.XML\", \"UPDATE.XML\"\n"
      "  -genxml             записать список файлов папки программы в UPDATE.XML\n"
      "  -mkver              записать описание версий VERSION.XML в папку программы\n"
      "  -mkrel              собрать выпуск: ../RELESE/<версия>/ и ../RELESE/VERSION.XML\n"
      "  -getver             записать текущую версию на сервере в файл version\n"
      "  -rollback           с -mkver, -mkrel: разрешить клиентам вернуться к этой версии с более новой\n"
      "  -renew              заново подписать ../RELESE/FRESHNESS.XML (свежесть выпуска; для cron)\n"
      "  /URL <адрес>        адрес папки сервера вместо URL из updconf.ini (или -url <адрес>)\n"
      "  -help, -h, /?       эта справка (или --help)\n"
      "  -version, -v        версия UpdateNorv (или --version)\n"
      "Из -genxml, -mkrel, -mkver, -renew, -getver выполняется только первый в этом порядке, без окна.\n"
      "\n"
      "Код выхода (ключи без окна, а также -update и окно без дисплея, в терминале или из планировщика):\n"
      "  0  выполнено или ничего не требовалось        5  файлы не загружены или не заменены, папка не изменена\n"
      "  1  непредвиденная ошибка (диск, файл)          6  папку программы занимает другая операция\n"
      "  2  не задан адрес или нет updconf.ini          7  прервано пользователем (Ctrl+C)\n"
      "  3  сервер недоступен или не ответил как нужно  8  -mkrel, -mkver, -renew ничего не записали\n"
      "  4  ответ сервера отклонён (подпись, старая версия, повреждение)\n"
      "Окно с дисплеем всегда завершается с кодом 0.\n"
      "\n"
      "updconf.ini (читается из текущей папки):\n"
      "  [update]\n"
      "  URL=<адрес>         папка сервера, например http://updates.example.com/myapp/\n"
      "  MainFile=<имя>      основная программа в папке UpdateNorv (по умолчанию Tamrik.exe)\n"
      "  PublicKey=<base64>  открытый ключ издателя: выпуск принимается только с его подписями\n"
      "  MaxAge=<дней>       с PublicKey: выпуск принимается, только если FRESHNESS.XML не истёк\n"
      "                      и подписан не раньше, чем столько дней назад\n"
      "  [mirrors]\n"
      "  1=<адрес>           зеркало папки сервера: спрашивается, когда сервер до него не ответил,\n"
      "                      ответил ошибкой 5xx или его подпись не принята\n"
      "  [excludes]\n"
      "  1=<окончание>       что не входит в список файлов, например updconf.ini, logs\\, .log\n"
      "\n";
  // Only this part depends on `with_environment`; the switches, exit codes, updconf.ini keys and
  // the log paragraph appear in both forms.
  if (!with_environment) {
    // Ends with an empty line, as the long list below does, so that the log paragraph stands apart
    // in either case.
    text += "Переменные окружения перечисляет UpdateNorv -help в командной строке.\n\n";
  } else {
    // Shows names and built-in defaults only; the variables are not read here, so the text is the
    // same whatever the user has set.
    text +=
        "Переменные окружения:\n"
        "  UPDATENORV_CONNECT_TIMEOUT  секунд на соединение с сервером (по умолчанию 60)\n"
        "  UPDATENORV_STALL_TIMEOUT    секунд без данных, после которых загрузка прерывается (60)\n"
        "  UPDATENORV_LOW_SPEED_LIMIT  наименьшая допустимая скорость загрузки, байт/с\n"
        "  UPDATENORV_LOW_SPEED_TIME   секунд ниже этой скорости, после которых загрузка прерывается\n"
        "  UPDATENORV_DEADLINE         предельное время загрузки VERSION.XML и UPDATE.XML, секунд\n"
        "  UPDATENORV_PARALLEL         сколько файлов загружать одновременно (по умолчанию 6)\n"
        "  UPDATENORV_FULL_CHECK=1     пересчитать хэш-суммы всех файлов, не веря сохранённым\n"
        "  UPDATENORV_SIGNING_KEY      файл закрытого ключа издателя (PEM): -mkrel и -mkver подписывают\n"
        "  UPDATENORV_EXPIRY_DAYS      сколько дней действует FRESHNESS.XML; задана - -mkrel и -mkver пишут его\n"
        "  UPDATENORV_NO_GUI_ERRORS=1  Windows: ошибки в stderr, а не в окнах сообщений\n"
        "  SSL_CERT_FILE, SSL_CERT_DIR Linux: сертификаты, которым верить при https\n"
        "  http_proxy, https_proxy, no_proxy   Linux: прокси-сервер\n"
        "  TMPDIR (Linux), TMP (Windows)       папка временных файлов\n"
        "  XDG_STATE_HOME, HOME (Linux), LOCALAPPDATA (Windows)\n"
        "                              папка журнала и сохранённых хэш-сумм\n"
        "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM   Linux: без них вместо окна - терминал\n"
        "\n";
  }
  // An empty path means that no log is kept, so neither the size limit nor the name of the older
  // log is mentioned then.
  if (log_path.empty()) {
    text += "Журнал запусков не ведётся: папка состояния пользователя не задана.\n";
  } else {
    text += "Журнал запусков: " + log_path + "\n";
    // The shift by 20 divides by 1048576 and drops the remainder: 5242880 bytes would print as 5,
    // and a limit under one MiB would print as 0. The ".1" repeats the suffix RunLog::Write gives
    // the full log when it starts a new one; change both together.
    text += "  больше " + std::to_string(RunLog::kMaxBytes >> 20) + " МиБ - прежний переименовывается в " +
            kRunLogFileName + ".1\n";
  }
  return text;
}

// The line feed belongs to the result: HelpText relies on it, and a caller that prints the version
// needs to add none.
std::string VersionText(const std::string& version) { return "UpdateNorv " + version + "\n"; }

}  // namespace norv
