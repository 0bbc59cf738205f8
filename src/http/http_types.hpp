#pragma once
// The request and answer types shared by the server, the router and the handlers.
#include <boost/beast/http.hpp>

namespace tsb::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

}  // namespace tsb::http
