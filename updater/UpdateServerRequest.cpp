#include "UpdateServerRequest.h"

#include "BirdFile.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "PrintableText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace {

const char* _default_url(const char* url) {
  return url ? url : JV_UPDATE_SERVER_URL;
}

std::string _serial_text(uint32_t serialNumber) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serialNumber);
  return text;
}

// A judged answer: the body and its lines (views into the body, so the
// object stays where it was filled).
struct Answer {
  std::string body;
  std::vector<std::string_view> lines;
};

void _set_why(std::string* why, std::string text) {
  if (why)
    *why = std::move(text);
}

}  // namespace

// A server's bytes may hold anything.
std::string UpdateServerRequest::ShownText(std::string_view line) {
  constexpr size_t kShown = 40;
  std::string out = PrintableText(line.substr(0, kShown));
  if (line.size() > kShown)
    out += "...";
  return out;
}

namespace {

// Takes one answer line after the first; false refuses the answer, with the
// cause in the text.
using LineTaker = std::function<bool(std::string_view line, std::string& refusal)>;

// Cuts an answer into lines as its bytes arrive, by the rule of
// SplitAnswerLines, so that no more than one line is ever held.
class LineFeed {
 public:
  explicit LineFeed(std::function<bool(std::string_view)> line) : line_(std::move(line)) {}

  // False when a line was refused or is too long (TooLong).
  bool Feed(const char* data, size_t n) {
    for (size_t at = 0; at < n;) {
      const char* lf = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
      const size_t end = lf ? static_cast<size_t>(lf - data) : n;
      partial_.append(data + at, end - at);
      if (partial_.size() > UpdateServerRequest::kMaxLineBytes) {
        tooLong_ = true;
        return false;
      }
      if (!lf)
        break;
      if (!Finish())
        return false;
      at = end + 1;
    }
    return true;
  }
  // Hands over the line held, if any.
  bool Finish() {
    if (partial_.empty())
      return true;
    const bool taken = line_(partial_);
    partial_.clear();
    return taken;
  }
  bool TooLong() const { return tooLong_; }

 private:
  std::function<bool(std::string_view)> line_;
  std::string partial_;
  bool tooLong_ = false;
};

std::string _too_many_lines() {
  return "the update server's answer holds more than " + std::to_string(UpdateServerRequest::kMaxAnswerLines) +
         " lines";
}

// GET plus the judgement every operation shares; false (logged, and the
// cause in *why) on transport failure, a status other than 200, a first
// line not beginning "ok", or an answer of more than kMaxAnswerLines lines.
// With takeLine, the lines after the first go to it as they arrive and only
// the first is kept (answer.body, answer.lines); takeLine may have taken
// lines of an answer that then fails. Without it, a kept answer longer than
// maxKept bytes (when not 0) is refused as it arrives, saying what it was
// meant to hold (`bound`).
bool _exchange(const char* name, const char* url, std::map<std::string, std::string>& params, Answer& answer,
               std::string* why, const LineTaker* takeLine = nullptr, size_t maxKept = 0, const char* bound = "") {
  std::string refusal;
  size_t seen = 0;
  bool firstIsOk = false;
  LineFeed feed([&](std::string_view line) {
    if (seen++ == 0) {
      answer.body.assign(line);
      firstIsOk = UpdateServerRequest::AnswerIsOk({line});
      return true;
    }
    if (!firstIsOk)
      return true;  // read to its end for the status, and dropped
    if (seen - 1 > UpdateServerRequest::kMaxAnswerLines) {
      refusal = _too_many_lines();
      return false;
    }
    return (*takeLine)(line, refusal);
  });
  const HTTPRequest::BodySink sink = [&](const char* data, size_t n) {
    if (feed.Feed(data, n))
      return true;
    if (feed.TooLong())
      refusal = "a line of the update server's answer is longer than " +
                std::to_string(UpdateServerRequest::kMaxLineBytes) + " bytes";
    return false;
  };
  std::string kept;
  const HTTPRequest::BodySink keep = [&](const char* data, size_t n) {
    if (n > maxKept - kept.size()) {
      refusal = "the update server's answer is longer than " + std::to_string(maxKept) + " bytes, " + bound;
      return false;
    }
    kept.append(data, n);
    return true;
  };
  try {
    HTTPResponse response = takeLine  ? HTTPRequest::GET(url, params, sink)
                            : maxKept ? HTTPRequest::GET(url, params, keep)
                                      : HTTPRequest::GET(url, params);
    if (takeLine && !feed.Finish())
      throw std::runtime_error("the answer was refused");
    if (response.get_status() != 200) {
      _set_why(why, "the update server answered HTTP status " + std::to_string(response.get_status()));
      if (std::string_view(name) == "ping")
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                 response.get_response());
      else
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                 response.get_response());
      return false;
    }
    if (!takeLine)
      answer.body = maxKept ? std::move(kept) : response.TakeBody();
    answer.lines = UpdateServerRequest::SplitAnswerLines(answer.body, UpdateServerRequest::kMaxAnswerLines + 1);
    if (answer.lines.size() > UpdateServerRequest::kMaxAnswerLines) {
      Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, _too_many_lines().c_str());
      _set_why(why, _too_many_lines());
      return false;
    }
    if (!UpdateServerRequest::AnswerIsOk(answer.lines)) {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
      _set_why(why, answer.lines.empty()
                        ? std::string("the update server's answer is empty")
                        : "the update server answered \"" + UpdateServerRequest::ShownText(answer.lines[0]) +
                              "\" instead of \"ok\"");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    const std::string cause = refusal.empty() ? e.what() : refusal;
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, cause.c_str());
    _set_why(why, cause);
    return false;
  }
}

struct VersionKey {
  bool parsed = false;
  unsigned char part[3] = {0, 0, 0};
};

// Parts convert with stoi rules and count by their low 8 bits.
VersionKey _version_key(const std::string& version) {
  VersionKey key;
  const std::vector<std::string> parts = UpdateServerRequest::SplitJorvaniteVersion(version);
  if (parts.size() != 3)
    return key;
  try {
    for (int i = 0; i < 3; ++i)
      key.part[i] = static_cast<unsigned char>(std::stoi(parts[i]) & 0xFF);
    key.parsed = true;
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
  }
  return key;
}

// Orders build texts as numbers when they are all digits (those first),
// otherwise as text; the raw text breaks every tie, so keys never compare equal.
auto _build_key(const std::string& build) {
  const bool numeric =
      !build.empty() && std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string_view digits;
  if (numeric) {
    digits = build;
    while (digits.size() > 1 && digits.front() == '0')
      digits.remove_prefix(1);
  }
  return std::make_tuple(numeric ? 1 : 0, digits.size(), digits, std::string_view(build));
}

struct SortEntry {
  std::pair<std::string, std::string> pair;
  VersionKey version;
};

// Strict weak ordering (a total one on distinct builds): parsed versions
// first, newest first; then higher builds first.
bool _sortVersion(const SortEntry& a, const SortEntry& b) {
  if (a.version.parsed != b.version.parsed)
    return a.version.parsed;
  if (a.version.parsed) {
    const auto va = std::make_tuple(a.version.part[0], a.version.part[1], a.version.part[2]);
    const auto vb = std::make_tuple(b.version.part[0], b.version.part[1], b.version.part[2]);
    if (va != vb)
      return va > vb;
  }
  return _build_key(a.pair.first) > _build_key(b.pair.first);
}

std::string _line(const std::vector<std::string_view>& lines, size_t i) {
  return i < lines.size() ? std::string(lines[i]) : std::string();
}

}  // namespace

std::vector<std::string_view> UpdateServerRequest::SplitAnswerLines(std::string_view body, size_t maxLines) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < body.size() && lines.size() < maxLines) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos)
      end = body.size();
    if (end > pos)
      lines.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

bool UpdateServerRequest::AnswerIsOk(const std::vector<std::string_view>& lines) {
  return !lines.empty() && lines[0].substr(0, 2) == "ok";
}

void UpdateServerRequest::ParseQueryBuild(const std::vector<std::string_view>& lines, std::string& latestBuild,
                                          std::string& firmwareId) {
  // A server that ends its lines with CR LF means the same build and identifier.
  const auto upToCR = [](std::string_view line) { return std::string(line.substr(0, line.find('\r'))); };
  if (lines.size() > 1)
    latestBuild = upToCR(lines[1]);
  if (lines.size() > 2)
    firmwareId = upToCR(lines[2]);
}

void UpdateServerRequest::ParseBuild(const std::vector<std::string_view>& lines, std::string& birdBase64) {
  birdBase64.clear();
  if (lines.size() > 1)
    birdBase64 = std::string(lines[1]);
}

void UpdateServerRequest::ParseBuildList(const std::vector<std::string_view>& lines,
                                         std::map<std::string, std::string>& builds) {
  for (size_t i = 1; i < lines.size(); ++i)
    ParseBuildListLine(lines[i], builds);
}

void UpdateServerRequest::ParseBuildListLine(std::string_view line, std::map<std::string, std::string>& builds) {
  static constexpr std::string_view kSeparators = ";\r\n";
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", std::string(line).c_str());
  if (line.size() < 3)
    return;
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (fields.size() < 2) {
    pos = line.find_first_not_of(kSeparators, pos);
    if (pos == std::string_view::npos)
      break;
    size_t end = line.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos)
      end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  if (fields.empty())
    return;
  const std::string build(fields[0]);
  const std::string version = fields.size() > 1 ? std::string(fields[1]) : std::string();
  builds.emplace(build, version);
  Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", build.c_str(), version.c_str());
}

void UpdateServerRequest::ParseRecoveryInfo(const std::vector<std::string_view>& lines, uint32_t& serialNumber,
                                            uint32_t& build) {
  const std::string l0 = _line(lines, 0), l1 = _line(lines, 1), l2 = _line(lines, 2);
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", l0.c_str(), l1.c_str(), l2.c_str());
  if (lines.size() > 1)
    serialNumber = static_cast<uint32_t>(std::strtoul(l1.c_str(), nullptr, 16));
  if (lines.size() > 2)
    build = static_cast<uint32_t>(std::strtoul(l2.c_str(), nullptr, 0));
}

bool UpdateServerRequest::ping(const char* url, std::string* why) {
  std::map<std::string, std::string> params{{"op", "hi"}, {"rv", "2"}};
  Answer answer;
  return _exchange("ping", _default_url(url), params, answer, why);
}

bool UpdateServerRequest::QueryBuild(uint32_t serialNumber, std::string& latestBuild, std::string& firmwareId,
                                     const char* url, std::string* why) {
  std::map<std::string, std::string> params{{"op", "qu"}, {"sn", _serial_text(serialNumber)}};
  Answer answer;
  if (!_exchange("QueryBuild", _default_url(url), params, answer, why))
    return false;
  ParseQueryBuild(answer.lines, latestBuild, firmwareId);
  return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const std::string& firmwareId, const std::string& build,
                                   std::string& birdBase64, const char* url, bool noCalibration, std::string* why) {
  // The identifier came from a server answer: encode it so it cannot add or
  // alter query keys.
  std::map<std::string, std::string> params{{"bld", build},
                                            {"fw", HTTPRequest::Escape(firmwareId)},
                                            {"no_cal", noCalibration ? "true" : "false"},
                                            {"op", "bird"},
                                            {"sn", _serial_text(serialNumber)}};
  // A file whose body may be held is at most LargestFileSize bytes: its
  // Base64 text, and room for the first line and line ends.
  const size_t maxAnswer = size_t(4 * ((BirdFile::LargestFileSize() + 2) / 3) + kMaxLineBytes);
  const std::string bound =
      "more than a BIRD file with a body of at most " + std::to_string(BirdFile::MAX_BODY_SIZE) + " bytes takes";
  Answer answer;
  if (!_exchange("GetBuild", _default_url(url), params, answer, why, nullptr, maxAnswer, bound.c_str()))
    return false;
  // As ParseBuild, without a copy: the line is most of a body that may be
  // tens of megabytes, so the body itself is cut down to it and handed over.
  birdBase64.clear();
  if (answer.lines.size() > 1) {
    const size_t at = static_cast<size_t>(answer.lines[1].data() - answer.body.data());
    const size_t length = answer.lines[1].size();
    answer.lines.clear();
    answer.body.resize(at + length);
    answer.body.erase(0, at);
    birdBase64 = std::move(answer.body);
  }
  return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serialNumber, std::map<std::string, std::string>& builds,
                                       const char* url, std::string* why) {
  builds.clear();
  std::map<std::string, std::string> params{{"op", "builds"}, {"sn", _serial_text(serialNumber)}};
  Answer answer;
  // Taken line by line as it arrives: a list of millions of lines would
  // otherwise be held whole, then cut into lines, then into pairs.
  const LineTaker take = [&builds](std::string_view line, std::string&) {
    ParseBuildListLine(line, builds);
    return true;
  };
  if (!_exchange("GetBuildList", _default_url(url), params, answer, why, &take)) {
    builds.clear();
    return false;
  }
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serialNumber, uint32_t& build,
                                          const char* url, std::string* why) {
  if (!fingerprint) {
    _set_why(why, "no fingerprint");
    return false;
  }
  char fp[64];
  std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1], fingerprint[2],
                fingerprint[3]);
  std::map<std::string, std::string> params{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
  Answer answer;
  if (!_exchange("GetRecoveryInfo", _default_url(url), params, answer, why))
    return false;
  ParseRecoveryInfo(answer.lines, serialNumber, build);
  return true;
}

std::vector<std::string> UpdateServerRequest::SplitJorvaniteVersion(std::string version) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    const size_t dot = version.find('.', pos);
    parts.push_back(version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos)
      break;
    pos = dot + 1;
  }
  if (parts.size() != 3)
    parts.clear();
  return parts;
}

std::vector<std::pair<std::string, std::string>> UpdateServerRequest::SortBuildsByVersion(
    const std::map<std::string, std::string>& builds) {
  std::vector<SortEntry> entries;
  entries.reserve(builds.size());
  for (const auto& pair : builds)
    entries.push_back({pair, _version_key(pair.second)});
  std::sort(entries.begin(), entries.end(), _sortVersion);
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(entries.size());
  for (auto& e : entries)
    sorted.push_back(std::move(e.pair));
  return sorted;
}
