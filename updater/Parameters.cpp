#include "Parameters.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "PrintableText.h"
#include "Updater_Builds.h"
#include "aDirectory.h"

const SOption g_rgOptions[] = {
    {OPT_COMMAND, "-B", SO_ARG_NONE},        {OPT_COMMAND, "-L", SO_ARG_NONE},
    {OPT_COMMAND, "-D", SO_ARG_NONE},        {OPT_COMMAND, "-G", SO_ARG_NONE},
    {OPT_COMMAND, "-I", SO_ARG_NONE},        {OPT_COMMAND, "-U", SO_ARG_NONE},
    {OPT_COMMAND, "-OVERRIDE", SO_ARG_NONE}, {OPT_COMMAND, "-N", SO_ARG_NONE},
    {OPT_COMMAND, "-Y", SO_ARG_NONE},        {OPT_COMMAND, "-C", SO_ARG_NONE},
    {OPT_HELP, "-h", SO_ARG_NONE},           {OPT_HELP, "-H", SO_ARG_NONE},
    {OPT_PARAMETER, "-n", SO_ARG_NONE},      {OPT_PARAMETER, "-X", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-Z", SO_ARG_REQUIRED},  {OPT_PARAMETER, "-m", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-i", SO_ARG_REQUIRED},  {OPT_PARAMETER, "-b", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-d", SO_ARG_REQUIRED},  {OPT_PARAMETER, "-t", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-f", SO_ARG_REQUIRED},  {OPT_PARAMETER, "-r", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-s", SO_ARG_REQUIRED},  {OPT_PARAMETER, "-o", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-e", SO_ARG_NONE},      {OPT_PARAMETER, "-l", SO_ARG_REQUIRED},
    {OPT_PARAMETER, "-k", SO_ARG_REQUIRED},  {OPT_PARAMETER, "-u", SO_ARG_REQUIRED},
    {OPT_HELP, "--help", SO_ARG_NONE},       SO_END_OF_OPTIONS,
};

namespace {

const char kUpdateServerPath[] = "/cgi/u";

// Digits only, accumulated modulo 2^32 so that a wider value keeps exactly
// its low 32 bits however long the text is.
uint32_t _get_digits(const char* text, char** endp, unsigned base) {
  if (endp == nullptr || text == nullptr)
    return 0;
  const char* digits = base == 16 ? "0123456789ABCDEFabcdef" : "0123456789";
  if (text[strspn(text, digits)] != '\0')
    return 0;
  uint32_t value = 0;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    unsigned d = (*p >= '0' && *p <= '9') ? unsigned(*p - '0') : unsigned((*p | 0x20) - 'a' + 10);
    value = value * base + d;
  }
  *endp = const_cast<char*>(p);
  return value;
}

bool _has_hex_prefix(const char* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

void _set_defaults(Parameters& params) {
  params.serialNumber = 0;
  params.routerSerialNumber = 0;
  params.transport = TRANSPORT_USB;
  params.transportGiven = false;
  params.serialPort.clear();
  params.baudRate = 115200;
  params.moduleAddress = 0;
  params.birdFile.clear();
  params.historyMessage.clear();
  params.build.clear();
  params.echo = false;
  params.serverUrl = JV_UPDATE_SERVER_URL;
  params.nOption = false;
  params.storeDirectory.clear();
  params.appName.clear();
  params.homeDirectory.clear();
  params.homeDirectory.reserve(2048);
  params.logMode = "a+";
  params.logFile = "Updater.log";
  params.override = false;
  params.ueiBytes = true;
  params.logMask = 0;
  params.logMaskGiven = false;
  params.help = false;
}

// -d and -r: an optional 0x prefix, then hexadecimal digits; 0 is no serial
// number. False after showing the refusal.
bool _read_serial(UpdaterDisplayInterface& display, const char* arg, uint32_t& out, const char* prefixLine,
                  const char* refusal) {
  if (_has_hex_prefix(arg)) {
    Log::log(DEBUG_Updater, "%s", prefixLine);
    arg += 2;
  }
  char* end = nullptr;
  out = _get_hex_arg(arg, &end);
  if (out == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, refusal, arg);
    return false;
  }
  // Kept to its low 32 bits, a mistyped long number would name some other
  // module: refuse it. Leading zeros change nothing and are let through.
  const char* significant = arg + strspn(arg, "0");
  if (strlen(significant) > 8) {
    std::string text(refusal);
    text += ": more than eight hexadecimal digits";
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, text.c_str(), arg);
    out = 0;
    return false;
  }
  return true;
}

// -u: the usage line promises "host:port", and the default URL's path is
// the server's "/cgi/u"; a URL with a path of its own is used as given.
std::string _update_server_url(const std::string& arg) {
  if (arg.empty())
    return arg;
  std::string url = arg;
  size_t authority = url.find("://");
  if (authority == std::string::npos) {
    url = "http://" + url;
    authority = 4;
  }
  authority += 3;
  const size_t pathAt = url.find_first_of("/?#", authority);
  if (pathAt == std::string::npos)
    return url + kUpdateServerPath;
  if (url.compare(pathAt, std::string::npos, "/") == 0)
    return url.substr(0, pathAt) + kUpdateServerPath;
  return url;
}

// -b, -o, -X and -m: a whole number, decimal (or hexadecimal after "0x"
// where `hex` allows it), that `accept` takes; `accept` answers why not
// when it refuses. Read as 0, cut to 32 bits or stopped at the first
// stray character, a mistyped value would run with one nobody asked for
// (a baud rate of 0 hangs up the line). False after showing the refusal.
bool _read_number(UpdaterDisplayInterface& display, const char* what, const char* arg, bool hex,
                  const char* (*accept)(uint32_t), uint32_t& out) {
  const char* why = nullptr;
  uint32_t value = 0;
  if (hex && _has_hex_prefix(arg)) {
    const char* digits = arg + 2;
    char* end = nullptr;
    if (*digits == '\0' || digits[strspn(digits, "0123456789ABCDEFabcdef")] != '\0')
      why = "not a whole hexadecimal number";
    else if (strlen(digits + strspn(digits, "0")) > 8)
      why = "larger than 0xFFFFFFFF";
    else
      value = _get_hex_arg(digits, &end);
  } else {
    _parse_build(arg, value, &why);
  }
  if (why == nullptr && accept != nullptr)
    why = accept(value);
  if (why != nullptr) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid %s obtained from argument [%s]: %s", what,
                    PrintableText(arg).c_str(), why);
    return false;
  }
  out = value;
  return true;
}

const char* _any_value(uint32_t) {
  return nullptr;
}

// The rates the usage text lists, which the serial ports take.
const char* _listed_baud_rate(uint32_t rate) {
  static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t listed : kRates)
    if (rate == listed)
      return nullptr;
  return "not one of 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400";
}

const char* _switch_value(uint32_t value) {
  return value <= 1 ? nullptr : "neither 0 nor 1";
}

// -b: 0 is the latest build.
bool _read_build(UpdaterDisplayInterface& display, const char* arg, std::string& build) {
  uint32_t value = 0;
  if (!_read_number(display, "build number", arg, false, _any_value, value))
    return false;
  build = std::to_string(value);
  return true;
}

// The option's value, or false after showing the refusal.
bool _read_parameter(UpdaterDisplayInterface& display, const char* text, char* arg, Parameters& params) {
  switch (text[1]) {
    case 'd':
      return _read_serial(display, arg, params.serialNumber, "Discarding '0x' serial number prefix\n",
                          "Invalid serial number obtained from argument [%s]");
    case 'r':
      return _read_serial(display, arg, params.routerSerialNumber, "Discarding '0x' router serial number prefix\n",
                          "Invalid router serial number obtained from argument [%s]");
    case 'b':
      return _read_build(display, arg, params.build);
    case 'o':
      return _read_number(display, "baud rate (-o)", arg, false, _listed_baud_rate, params.baudRate);
    case 't': {
      params.transportGiven = true;
      // Whole words only: a word that merely begins like one is a typo, and
      // the run it would make is not the one asked for.
      static const struct {
        const char* word;
        uint32_t transport;
      } kTransports[] = {
          {"USB", TRANSPORT_USB}, {"TCP", TRANSPORT_TCPIP}, {"TCPIP", TRANSPORT_TCPIP}, {"RECOVER", TRANSPORT_RECOVER}};
      for (const auto& t : kTransports) {
        if (strcmp(arg, t.word) == 0) {
          params.transport = t.transport;
          return true;
        }
      }
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", arg);
      params.transport = 0;
      return false;
    }
    case 'X':
      params.logMaskGiven = true;
      // A mask that cannot be read turns on some other set of packages than
      // the one asked for; the run is refused like any other bad word.
      if (!_read_number(display, "log mask (-X)", arg, true, _any_value, params.logMask))
        return false;
      Log::ActivatePackage(params.logMask);
      return true;
    case 'm': {
      // The words an earlier reading took stay; anything else but 0 and 1
      // is refused rather than read as off.
      if (strcmp(arg, "true") == 0 || strcmp(arg, "false") == 0) {
        params.ueiBytes = arg[0] == 't';
        return true;
      }
      uint32_t on = 0;
      if (!_read_number(display, "UEI bytes switch (-m)", arg, false, _switch_value, on))
        return false;
      params.ueiBytes = on == 1;
      return true;
    }
    case 'Z':
      params.commands.Set(CMD_Z);
      return true;
    case 'i':
      params.storeDirectory = arg;
      return true;
    case 'f':
      params.birdFile = arg;
      return true;
    case 's':
      params.serialPort = arg;
      return true;
    case 'u':
      params.serverUrl = _update_server_url(arg);
      return true;
    case 'l':
      params.historyMessage = arg;
      return true;
    case 'k':
      params.logFile = arg;
      return true;
    case 'e':
      params.echo = true;
      return true;
    case 'n':
      params.nOption = true;
      return true;
  }
  return true;
}

// A command row, or false after showing the refusal.
bool _read_command(UpdaterDisplayInterface& display, const char* text, Parameters& params) {
  switch (text[1]) {
    case 'B':
      params.commands.Set(CMD_LIST_BUILDS);
      break;
    case 'L':
      params.commands.Set(CMD_LIST_LOCAL_BUILDS);
      break;
    case 'D':
      params.commands.Set(CMD_DISCOVER);
      break;
    case 'G':
      params.commands.Set(CMD_GET_BUILD);
      break;
    case 'I':
      params.commands.Set(CMD_VIEW_INFO);
      break;
    case 'U':
      params.commands.Set(CMD_UPDATE);
      break;
    case 'N':
      params.commands.Set(CMD_FINGERPRINT);
      break;
    case 'C':
      params.commands.Set(CMD_CHECK_BIRD);
      break;
    case 'O':
      params.override = true;
      break;
    default:
      display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", text);
      return false;
  }
  return true;
}

// Says why a word of the command line is no option the tool knows.
void _refuse_word(UpdaterDisplayInterface& display, int error, const char* text) {
  const auto level = UpdaterDisplayInterface::LEVEL_ERROR;
  switch (error) {
    case SO_OPT_MULTIPLE:
      display.message(level, "Ambiguous option: [%s]", text);
      break;
    case SO_ARG_INVALID:
      display.message(level, "Option [%s] takes no value", text);
      break;
    case SO_ARG_MISSING:
      display.message(level, "Option [%s] needs a value", text);
      break;
    default:
      display.message(level, "Unknown option: [%s]", text);
      break;
  }
}

}  // namespace

uint32_t _get_hex_arg(const char* text, char** endp) {
  return _get_digits(text, endp, 16);
}

uint32_t _get_int_arg(const char* text, char** endp) {
  return _get_digits(text, endp, 10);
}

int _validate_params(UpdaterDisplayInterface& display, const Parameters& params) {
  const auto level = UpdaterDisplayInterface::LEVEL_ERROR;
  int refused = 0;
  // Two answers to which firmware to install: taking one of them in silence
  // installs what the user may not have meant.
  if (params.commands.IsSet(CMD_UPDATE) && !params.birdFile.empty() && !params.build.empty()) {
    display.message(level,
                    "Options -f and -b cannot be used together: -U installs either the BIRD file given with -f "
                    "or the build given with -b");
    refused = 1;
  }
  // Refused here, before the store is made or a chip is spoken to.
  const bool readsPort = params.commands.IsSet(CMD_FINGERPRINT) ||
                         (params.commands.IsSet(CMD_UPDATE) && params.transport == TRANSPORT_RECOVER);
  if (readsPort && params.serialPort.empty()) {
    display.message(level, "Must specify the serial port used for connecting via -s");
    refused = 1;
  }

  // A run reads a fingerprint, then downloads, then carries out one command
  // more; a second such command would be dropped without a word.
  static const struct {
    uint32_t bit;
    const char* option;
  } kFinalCommands[] = {{CMD_DISCOVER, "-D"},          {CMD_UPDATE, "-U"},    {CMD_LIST_BUILDS, "-B"},
                        {CMD_LIST_LOCAL_BUILDS, "-L"}, {CMD_VIEW_INFO, "-I"}, {CMD_CHECK_BIRD, "-C"}};
  std::vector<const char*> given;
  for (const auto& c : kFinalCommands)
    if (params.commands.IsSet(c.bit))
      given.push_back(c.option);
  if (given.size() < 2)
    return refused;
  std::string names = given[0];
  for (size_t i = 1; i < given.size(); ++i)
    names += (i + 1 == given.size() ? " and " : ", ") + std::string(given[i]);
  display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                  "Commands %s cannot run together: a run carries out -N and -G, then one of -D, -U, -B, -L, -I "
                  "or -C",
                  names.c_str());
  return 1;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char* argv[], Parameters& params) {
  _set_defaults(params);
  if (argc > 0 && argv[0] != nullptr) {
    const char* name = argv[0];
    for (const char* p = argv[0]; *p != '\0'; ++p)
      if (*p == '/' || *p == '\\')
        name = p + 1;
    params.appName = name;
  }
  char home[2048];
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone)
    params.homeDirectory = home;

  bool refused = false;
  CSimpleOptA parser(argc, argv, g_rgOptions, 0);
  while (parser.Next()) {
    if (parser.LastError() != SO_SUCCESS) {
      // A word the tool cannot read is no option to pass over: the run it
      // asked for is not the one that would be made.
      _refuse_word(display, parser.LastError(), parser.OptionText());
      refused = true;
      continue;
    }
    const char* text = parser.OptionText();
    switch (parser.OptionId()) {
      case OPT_HELP:
        params.commands.Set(CMD_HELP);
        params.help = true;
        return 0;
      case OPT_COMMAND:
        if (!_read_command(display, text, params))
          refused = true;
        break;
      case OPT_PARAMETER:
        if (!_read_parameter(display, text, parser.OptionArg(), params))
          refused = true;
        break;
    }
  }

  for (int i = 0; i < parser.FileCount(); ++i) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Not an option: [%s]", PrintableText(parser.File(i)).c_str());
    refused = true;
  }

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.appName.c_str());
  for (int i = 0; i < argc; ++i)
    Log::log(DEBUG_APP, "\t[%s]\n", argv[i] != nullptr ? argv[i] : "");
  if (refused)
    return 1;
  return _validate_params(display, params);
}
