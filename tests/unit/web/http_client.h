// Test helper: a small blocking HTTP/1.1 client over loopback.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orv42::testing {

// Sends one request over a new loopback connection, waits for the whole answer and hands it back
// by value, so nothing in the result refers to the closed stream. A failed connect or read throws
// and ends the calling test; a failed write is tolerated.
struct HttpResult {
  int status = 0;
  std::string body;
  boost::beast::http::fields headers;
  std::string Header(const char* name) const { return std::string(headers[name]); }
};

inline HttpResult HttpCall(unsigned short port, const std::string& method, const std::string& target,
                           const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after Host, so a caller's own Host entry replaces the default.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  // A server may answer before it has read the whole request (413): keep reading its answer.
  boost::beast::error_code writeError;
  http::write(stream, req, writeError);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may announce a length but carries no body; without this the read would wait for
  // one.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  HttpResult result;
  result.status = static_cast<int>(parser.get().result_int());
  result.body = parser.get().body();
  // set() replaces, so of a repeated field only the last value is kept.
  for (const auto& f : parser.get()) result.headers.set(f.name_string(), f.value());
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return result;
}

}  // namespace orv42::testing
