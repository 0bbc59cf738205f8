#pragma once
// The transport's request, answer and exchange types, under the names the API handlers use.
#include "http/http_types.hpp"
#include "http/router.hpp"
#include "http/write_json.hpp"

namespace tsb::api {

namespace bhttp = http::bhttp;
using http::AfterWrite;
using http::Exchange;
using http::Handler;
using http::Request;
using http::Response;
using http::writeJSON;

}  // namespace tsb::api
