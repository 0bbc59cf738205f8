#pragma once
// The request and answer types shared by the server, the router and the handlers.
#include <string_view>

#include <boost/beast/http.hpp>

namespace tsb::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// A header value, or one element of a comma-separated list, without the spaces and tabs around it.
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace tsb::http
