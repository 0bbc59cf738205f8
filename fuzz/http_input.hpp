#pragma once
// Reads fuzz input as one HTTP request the way the server reads it from a connection: the head, then a body
// of at most 1 MB (the server's own bound is larger; the fuzz runs keep their inputs small).
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/http_types.hpp"

namespace tsb::fuzz {

inline std::optional<http::Request> readRequest(std::string_view bytes) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == bhttp::error::need_more && !parser.is_header_done()) return std::nullopt;
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

}  // namespace tsb::fuzz
