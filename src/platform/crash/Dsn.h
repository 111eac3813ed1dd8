#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pexon::crash {

// A project's address at the reporting service:
//   scheme://public_key[:secret]@host[:port]/[path/]project_id
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string host;
  std::string port;  // empty: the scheme's default
  std::string path;  // "" or "/prefix" without a trailing slash
  std::string projectId;

  // Empty when the text is not a usable address.
  static std::optional<Dsn> Parse(std::string_view text);

  // Where envelopes are posted: scheme://host[:port][path]/api/<project>/envelope/
  std::string EnvelopeUrl() const;

  // The value of the X-Sentry-Auth header.
  std::string AuthHeader() const;
};

}  // namespace pexon::crash
