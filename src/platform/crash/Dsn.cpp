#include "platform/crash/Dsn.h"

#include <cctype>

namespace pexon::crash {
namespace {

bool AllOf(std::string_view text, int (*pred)(int)) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

int IsHostChar(int c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }
int IsKeyChar(int c) { return std::isalnum(c) || c == '-' || c == '_'; }
int IsPathChar(int c) { return std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_'; }

}  // namespace

std::optional<Dsn> Dsn::Parse(std::string_view text) {
  Dsn dsn;
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, schemeEnd));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(schemeEnd + 3);

  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view credentials = rest.substr(0, at);
  rest = rest.substr(at + 1);
  if (const auto colon = credentials.find(':'); colon != std::string_view::npos) {
    credentials = credentials.substr(0, colon);  // a secret key is no longer used
  }
  if (!AllOf(credentials, IsKeyChar)) return std::nullopt;
  dsn.publicKey = std::string(credentials);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view hostPort = rest.substr(0, slash);
  std::string_view pathAndProject = rest.substr(slash);  // starts with '/'
  if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = hostPort.substr(colon + 1);
    if (!AllOf(port, [](int c) { return std::isdigit(c); }) || port.size() > 5) return std::nullopt;
    dsn.port = std::string(port);
    hostPort = hostPort.substr(0, colon);
  }
  if (!AllOf(hostPort, IsHostChar)) return std::nullopt;
  dsn.host = std::string(hostPort);

  while (!pathAndProject.empty() && pathAndProject.back() == '/') pathAndProject.remove_suffix(1);
  const auto lastSlash = pathAndProject.rfind('/');
  if (lastSlash == std::string_view::npos) return std::nullopt;
  const std::string_view project = pathAndProject.substr(lastSlash + 1);
  if (!AllOf(project, IsKeyChar)) return std::nullopt;
  dsn.projectId = std::string(project);
  const std::string_view path = pathAndProject.substr(0, lastSlash);
  if (!path.empty()) {
    if (!AllOf(path, IsPathChar) || path.find("..") != std::string_view::npos) return std::nullopt;
  }
  dsn.path = std::string(path);
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  url += path;
  url += "/api/" + projectId + "/envelope/";
  return url;
}

std::string Dsn::AuthHeader() const {
  return "Sentry sentry_version=7, sentry_client=pexon-native/1.0, sentry_key=" + publicKey;
}

}  // namespace pexon::crash
